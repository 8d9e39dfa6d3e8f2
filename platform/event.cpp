#include "platform/event.h"

#include <chrono>

namespace plat {

Event::Event(Reset reset, bool initially_signalled)
    : reset_(reset), signalled_(initially_signalled) {}

void Event::set() {
  // Notified under the mutex: a waiter returns only after set() is done
  // with the event, so it may destroy the event at once.
  std::lock_guard lock(mutex_);
  signalled_ = true;
  if (reset_ == Reset::automatic)
    changed_.notify_one();
  else
    changed_.notify_all();
}

void Event::reset() {
  std::lock_guard lock(mutex_);
  signalled_ = false;
}

Event::WaitResult Event::wait(int timeout_ms) {
  std::unique_lock lock(mutex_);
  auto is_set = [this] { return signalled_; };
  if (timeout_ms < 0) {
    changed_.wait(lock, is_set);
  } else if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), is_set)) {
    return WaitResult::timed_out;
  }
  if (reset_ == Reset::automatic) signalled_ = false;
  return WaitResult::signalled;
}

}  // namespace plat
