// The millisecond clock of the cluster access library, injectable so that
// tests step the 3 s, 5 s and 30 s behaviours by hand. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/gmhelper/gm_clock.h"

class AccessClock {
 public:
  virtual ~AccessClock() = default;
  virtual uint64_t now_ms() const = 0;
};

class MonotonicClock : public AccessClock {
 public:
  uint64_t now_ms() const override { return GMMonotonicMs(); }
};

// Tests: a clock that moves only when told.
class ManualClock : public AccessClock {
 public:
  explicit ManualClock(uint64_t start = 1000000) : now_(start) {}
  uint64_t now_ms() const override { return now_.load(); }
  void advance(uint64_t ms) { now_ += ms; }

 private:
  std::atomic<uint64_t> now_;
};
