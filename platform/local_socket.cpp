#include "platform/local_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/runtime_names.h"

namespace plat {
namespace {

bool fill_address(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::string local_socket_path(const std::string& name, Error& error, MissingDir missing) {
  std::string path = runtime_object_path("pipe", name, error, missing);
  sockaddr_un address;
  if (!path.empty() && !fill_address(path, address)) {
    error = {ENAMETOOLONG, "local socket path too long: " + path};
    return {};
  }
  return path;
}

// A new stream socket and the address of `name`'s socket file (in `path`
// and `address`); -1 with `error` set when the name makes no usable path or
// no socket can be made.
int open_local_socket(const std::string& name, MissingDir missing, std::string& path, sockaddr_un& address,
                      Error& error) {
  path = local_socket_path(name, error, missing);
  if (path.empty() || !fill_address(path, address)) return -1;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) error = last_error("local socket");
  return fd;
}

bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t length = sizeof(cred);
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == getuid();
}

int listen_local(const std::string& name, Error& error) {
  std::string path;
  sockaddr_un address;
  const int fd = open_local_socket(name, MissingDir::make, path, address, error);
  if (fd < 0) return -1;
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  if (rc != 0 && errno == EADDRINUSE) {
    // A socket file is there: replace it only when nobody answers on it.
    Error probe;
    const int other = connect_local(name, probe);
    if (other >= 0 || probe.code == EAGAIN) {  // answered, or too busy to
      if (other >= 0) close(other);
      close(fd);
      error = {EADDRINUSE, "local socket " + name + " is served by another process"};
      return -1;
    }
    unlink(path.c_str());
    rc = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  }
  if (rc != 0) {
    error = last_error("bind local socket");
    close(fd);
    return -1;
  }
  chmod(path.c_str(), 0600);
  if (listen(fd, 64) != 0) {
    error = last_error("listen local socket");
    close(fd);
    return -1;
  }
  return fd;
}

int accept_local(int listener, Error& error) {
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    error = last_error("accept local socket");
    return -1;
  }
  if (!peer_is_same_user(fd)) {
    close(fd);
    error = {EACCES, "local socket peer runs as another user"};
    return -1;
  }
  return fd;
}

int connect_local(const std::string& name, Error& error) {
  std::string path;
  sockaddr_un address;
  const int fd = open_local_socket(name, MissingDir::absent, path, address, error);
  if (fd < 0) return -1;
  // Without O_NONBLOCK a connect to a listener whose backlog is full waits
  // until it accepts, maybe never; non-blocking it fails with EAGAIN at once
  // and the caller decides whether to try again.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || fcntl(fd, F_SETFL, flags) != 0) {
    error = last_error(("connect local socket " + name).c_str());
    close(fd);
    return -1;
  }
  if (!peer_is_same_user(fd)) {
    close(fd);
    error = {EACCES, "local socket " + name + " is served by another user"};
    return -1;
  }
  return fd;
}

}  // namespace plat
