// LogRateLimit: bounds how often one repeated log line is written, so a
// peer that sends the same fault again and again cannot fill the log. At
// most `burst` lines pass in each window of `window_ms`; the lines held
// back are counted and their number handed to the next line that passes.
//
// Thread-safe: one small lock; callers pass the time (GMMonotonicMs in
// production, a hand-stepped value in tests).
#pragma once

#include <cstdint>
#include <mutex>

class LogRateLimit {
 public:
  LogRateLimit(uint32_t burst, uint32_t window_ms) : burst_(burst), window_ms_(window_ms) {}

  // True when a line may be written at `now_ms`; then `suppressed` holds
  // the number of lines held back since the last one that passed.
  bool allow(uint64_t now_ms, uint64_t& suppressed) {
    std::lock_guard<std::mutex> guard(lock_);
    if (now_ms >= window_start_ + window_ms_ || now_ms < window_start_) {
      window_start_ = now_ms;
      passed_ = 0;
    }
    if (passed_ >= burst_) {
      ++held_;
      return false;
    }
    ++passed_;
    suppressed = held_;
    held_ = 0;
    return true;
  }

 private:
  const uint32_t burst_;
  const uint32_t window_ms_;
  std::mutex lock_;
  uint64_t window_start_ = 0;  // guarded by lock_
  uint32_t passed_ = 0;        // guarded by lock_: lines written in this window
  uint64_t held_ = 0;          // guarded by lock_: lines held back since the last written
};
