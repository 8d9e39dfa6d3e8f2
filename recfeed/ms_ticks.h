// The 32-bit millisecond tick of the frame side, behind an interface so
// tests can step it by hand (and across its wrap). Every comparison of two
// ticks goes through `tick_diff`: the signed 32-bit difference survives the
// wrap after about 49.7 days.
#pragma once

#include <atomic>
#include <cstdint>

namespace recfeed {

class MsTicks {
 public:
  virtual ~MsTicks() = default;
  // Thread-safe.
  virtual uint32_t now() const = 0;
};

// plat::tick_count(); lives for the whole process.
const MsTicks& system_ms_ticks();

// A tick the caller sets (tests, benchmarks). Thread-safe.
class ManualMsTicks final : public MsTicks {
 public:
  explicit ManualMsTicks(uint32_t start = 0) : now_(start) {}
  uint32_t now() const override { return now_.load(std::memory_order_relaxed); }
  void set(uint32_t t) { now_.store(t, std::memory_order_relaxed); }
  void advance(uint32_t ms) { now_.fetch_add(ms, std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> now_;
};

// a - b as a signed count of milliseconds.
inline int32_t tick_diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

// 16-bit ids (frames, groups, sequences) wrap: a is before b when a - b has
// its top bit set.
inline bool id_before(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a - b) & 0x8000u; }

}  // namespace recfeed
