/*
 * Turns an eventfd counter into a wake that poll can watch beside one other descriptor. signal()
 * adds one to the counter; wait() polls both and reads the counter back to zero. Signals that pile
 * up between two waits are therefore taken by a single read.
 */
#include "platform/wake_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace plat {

namespace {
constexpr int kFallbackMs = 100;
}

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeSignal::~WakeSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeSignal::signal() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  // EAGAIN means the counter is full: a wake is pending anyway.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

WakeSignal::Woken WakeSignal::wait(int fd, int timeout_ms) {
  if (fd_ < 0 && (timeout_ms < 0 || timeout_ms > kFallbackMs)) timeout_ms = kFallbackMs;
  // poll skips entries with a negative descriptor, so either one may be missing.
  pollfd fds[2] = {{fd_, POLLIN, 0}, {fd, POLLIN, 0}};
  int got = 0;
  do {
    got = ::poll(fds, 2, timeout_ms);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return Woken::kTimeout;
  // Tested first, so a wake wins when both are ready; unread input on the other descriptor is
  // reported by the next poll.
  if (fds[0].revents & POLLIN) {
    uint64_t count = 0;
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    return Woken::kSignal;
  }
  return Woken::kDescriptor;
}

}  // namespace plat
