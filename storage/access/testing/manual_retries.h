// ManualRetries: a RetryTimer whose waits end only when the test says so,
// for counting a request's sends against the waits it asked for. Every
// schedule is kept with its delay; fire() ends the oldest wait as expired,
// stop() ends all that wait as cancelled and refuses later ones, as the
// library's timer does. Thread-safe; callbacks run on the test's thread.
// Header-only.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "storage/access/core/retry_timer.h"

namespace access_test {

class ManualRetries final : public RetryTimer {
 public:
  bool schedule(uint32_t ms, TimerCallBack* callback) override {
    std::lock_guard hold(lock_);
    if (stopped_) return false;
    delays_.push_back(ms);
    waiting_.push_back(callback);
    return true;
  }
  // Ends the oldest wait as expired; false when none waits.
  bool fire() {
    TimerCallBack* callback = nullptr;
    {
      std::lock_guard hold(lock_);
      if (waiting_.empty()) return false;
      callback = waiting_.front();
      waiting_.pop_front();
    }
    callback->on_timer(0, 0, 0, 0, nullptr);
    return true;
  }
  void stop() {
    std::deque<TimerCallBack*> waiting;
    {
      std::lock_guard hold(lock_);
      stopped_ = true;
      waiting.swap(waiting_);
    }
    for (TimerCallBack* callback : waiting) callback->on_timer(1, 0, 0, 0, nullptr);
  }
  // Every delay asked for, in order.
  std::vector<uint32_t> delays() {
    std::lock_guard hold(lock_);
    return delays_;
  }
  size_t waiting() {
    std::lock_guard hold(lock_);
    return waiting_.size();
  }

 private:
  std::mutex lock_;
  bool stopped_ = false;                // guarded by lock_
  std::vector<uint32_t> delays_;        // guarded by lock_
  std::deque<TimerCallBack*> waiting_;  // guarded by lock_
};

}  // namespace access_test
