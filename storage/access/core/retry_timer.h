// RetryTimer: where a request of the library that failed waits before it
// goes again, so that the wait blocks no thread (the node closes of
// file_writer.h back off on it).
//
// schedule() calls the callback exactly once, on the timer's thread: after
// `ms` with cancelled 0, or with cancelled 1 when the timer stops first
// (then on the stopping thread, before stop returns). False, calling
// nothing, once the timer is stopped or not started: the caller ends its
// request itself. Thread-safe; callbacks may schedule again.
#pragma once

#include <cstdint>

#include "base/gmhelper/timer_callback.h"
#include "base/gmhelper/x_timer.h"

class RetryTimer {
 public:
  virtual ~RetryTimer() = default;
  // `callback` must live until its call.
  virtual bool schedule(uint32_t ms, TimerCallBack* callback) = 0;
};

// The library's: one XTimer loop thread from start() to stop(). stop() must
// not be called from a callback (it joins the loop thread); start() after
// stop() runs a new loop.
class TimedRetries final : public RetryTimer {
 public:
  bool start() { return timer_.start(); }
  void stop() { timer_.stop(); }
  bool schedule(uint32_t ms, TimerCallBack* callback) override {
    return timer_.addTimer(ms, callback, nullptr) != 0;
  }

 private:
  XTimer timer_;
};
