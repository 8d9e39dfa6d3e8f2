#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/runtime_names.h"

namespace plat {

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

int InstanceLock::acquire(const std::string& name, Error& error) {
  if (fd_ >= 0) return -1;
  const std::string path = runtime_object_path("lock", name, error);
  if (path.empty()) return -1;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = Error{errno, "open " + path};
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) return 1;
    error = Error{code, "flock " + path};
    return -1;
  }
  fd_ = fd;
  return 0;
}

}  // namespace plat
