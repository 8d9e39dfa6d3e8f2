/*
 * Three flags under one mutex decide whether a start or the end comes first, and an eventfd tells
 * a start under way to give up.
 */
#include "update/updsvc/service_end.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "update/updsvc/upd_messages.h"

ServiceEnd::ServiceEnd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ServiceEnd::~ServiceEnd() {
  if (fd_ >= 0) ::close(fd_);
}

bool ServiceEnd::BeginStart() {
  std::lock_guard<std::mutex> guard(lock_);
  if (ending_) return false;
  starting_ = true;
  return true;
}

void ServiceEnd::EndStart(bool started) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    starting_ = false;
    // Stays true once set, so a later failed start does not hide an updater already started.
    started_ = started_ || started;
  }
  changed_.notify_all();
}

int ServiceEnd::End() {
  std::unique_lock<std::mutex> guard(lock_);
  ending_ = true;
  if (fd_ >= 0) {
    const uint64_t one = 1;
    // Nothing here reads the counter back, so the descriptor stays readable.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  // A start gives up at once on the descriptor; without one it is bounded
  // by the updater's start time.
  changed_.wait(guard, [this] { return !starting_; });
  return started_ ? updmsg::kExitUpdaterStarted : updmsg::kExitEndedBySignal;
}
