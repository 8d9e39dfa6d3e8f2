#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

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
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
    // The lock holds all the same; only finding its holder is lost.
  }
  return 0;
}

namespace {

// The lock object of `name` opened for reading; -1 when it does not exist.
int open_existing(const std::string& name) {
  Error error;
  const std::string path = runtime_object_path("lock", name, error, MissingDir::absent);
  if (path.empty()) return -1;
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

// True when nobody holds the lock of `fd` (probed with a shared lock that
// is let go at once).
bool free_now(int fd) {
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return false;
  ::flock(fd, LOCK_UN);
  return true;
}

}  // namespace

pid_t InstanceLock::holder(const std::string& name) {
  const int fd = open_existing(name);
  if (fd < 0) return 0;
  pid_t pid = 0;
  if (!free_now(fd)) {
    char text[24] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    char* end = nullptr;
    const long value = n > 0 ? std::strtol(text, &end, 10) : 0;
    if (n > 0 && end != text && (*end == '\n' || *end == '\0') && value > 0 && value <= 0x3fffffff)
      pid = pid_t(value);
  }
  ::close(fd);
  return pid;
}

bool InstanceLock::wait_free(const std::string& name, uint32_t wait_ms) {
  const int fd = open_existing(name);
  if (fd < 0) return true;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  bool free = free_now(fd);
  while (!free && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    free = free_now(fd);
  }
  ::close(fd);
  return free;
}

}  // namespace plat
