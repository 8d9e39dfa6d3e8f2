/*
 * One state and one condition variable serve both directions: finish() wakes the callers held in
 * pass(), and pass() wakes wait_for_waiters().
 */
#include "player/core/setup_gate.h"

void SetUpGate::begin() {
  std::lock_guard lock(mutex_);
  state_ = State::kPending;
}

void SetUpGate::finish(bool succeeded) {
  {
    std::lock_guard lock(mutex_);
    state_ = succeeded ? State::kOpen : State::kFailed;
  }
  changed_.notify_all();
}

bool SetUpGate::pass() {
  std::unique_lock lock(mutex_);
  if (state_ == State::kPending) {
    ++waiters_;
    // Announces the new count to wait_for_waiters(), which sleeps on the same condition variable.
    changed_.notify_all();
    changed_.wait(lock, [this] { return state_ != State::kPending; });
    --waiters_;
  }
  return state_ == State::kOpen;
}

bool SetUpGate::wait_for_waiters(size_t count, std::chrono::milliseconds cap) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, cap, [&] { return waiters_ >= count; });
}
