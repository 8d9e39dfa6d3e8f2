#include "platform/socket_connect.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace plat {

Error connect_and_wait(int fd, const SocketAddress& address) {
  int result;
  do {
    result = ::connect(fd, address.get(), address.length);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return {};
  if (errno != EINPROGRESS) return last_error("connect");
  pollfd wait{fd, POLLOUT, 0};
  for (;;) {
    int ready = ::poll(&wait, 1, -1);
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return last_error("connect: poll");
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return last_error("connect: SO_ERROR");
  if (error != 0) return Error{error, std::string("connect: ") + std::strerror(error)};
  return {};
}

}  // namespace plat
