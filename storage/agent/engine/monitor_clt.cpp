/*
 * Holds a datagram socket and a shared mapping of the monitor's block between start() and stop().
 * The mapping is optional: start() goes on without it, and get_ipport() can be called again later
 * to try once more.
 */
#include "storage/agent/engine/monitor_clt.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/runtime_names.h"
#include "storage/wire/agent_log.h"

namespace {
constexpr const char* kBlockName = "Global\\MonitorSvrKeeper_001";
constexpr size_t kBlockSize = 4096;
}  // namespace

bool MonitorClt::start() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Called before lock_ is taken, because get_ipport() locks the same non-recursive mutex and
  // would deadlock.
  if (!get_ipport()) agent_log(3, "MonitorClt::start", "MonitorClt::start->get_ipport() fail ");
  std::lock_guard<std::mutex> hold(lock_);
  socket_ = fd;
  running_ = true;
  return true;
}

bool MonitorClt::get_ipport() {
  std::lock_guard<std::mutex> hold(lock_);
  if (view_ != nullptr) return true;
  plat::Error error;
  const std::string path = plat::runtime_object_path("mapping", kBlockName, error, plat::MissingDir::absent);
  const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    agent_log(3, "MonitorClt::get_ipport", "MonitorClt::get_ipport->open of the mapping %s failed: errno %d",
              kBlockName, path.empty() ? error.code : errno);
    return false;
  }
  void* view = ::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // Saved before close(), which may overwrite errno. The mapping stays valid once the descriptor
  // is closed.
  const int map_error = errno;
  ::close(fd);
  if (view == MAP_FAILED) {
    agent_log(3, "MonitorClt::get_ipport", "MonitorClt::get_ipport()->mmap failed: errno %d", map_error);
    return false;
  }
  view_ = view;
  return true;
}

void MonitorClt::stop() {
  std::lock_guard<std::mutex> hold(lock_);
  // Makes a second stop harmless, such as the destructor's after an explicit one.
  if (!running_) return;
  if (view_ != nullptr) ::munmap(view_, kBlockSize);
  view_ = nullptr;
  running_ = false;
  if (socket_ >= 0) {
    ::shutdown(socket_, SHUT_RDWR);
    ::close(socket_);
    socket_ = -1;
  }
}
