// Private to corekit: the computing objects behind the four statistics.
// Each holds a ring of slots: feeders add into the current slot, and the
// kind's timer thread rotates the ring every `interval` ms and recomputes
// the windowed result (the ring minus the slot being filled).
//
// Ownership: a computing object starts with two references, the owner's
// (dropped by stop) and the timer's; when the timer finds itself the only
// holder, it frees the object instead of re-arming.
//
// Thread-safety: count may be called from any thread; compute_tcb runs on
// the kind's timer thread only; results are read without a lock. A value
// that races with a rotation may land in the slot just rotated out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace corekit::detail {

class StatBase {
 public:
  explicit StatBase(uint32_t interval) : interval_(interval) {}
  // Drops the owner's reference; the timer drops its own at its next turn.
  void release() {
    if (refcount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete_self();
  }
  uint32_t interval() const { return interval_; }

 protected:
  virtual ~StatBase() = default;
  virtual void delete_self() = 0;
  // For compute_tcb: true when the owner has gone and the object was freed.
  bool reap_if_abandoned() {
    if (refcount_.load(std::memory_order_acquire) != 1) return false;
    release();
    return true;
  }

  std::atomic<int32_t> refcount_{2};
  const uint32_t interval_;
};

class PTotalStat : public StatBase {
 public:
  PTotalStat(uint32_t interval, uint32_t periods);
  void count(uint64_t value);
  uint64_t total() const { return total_.load(std::memory_order_relaxed); }
  int32_t compute_tcb();

 private:
  void delete_self() override { delete this; }
  std::atomic<uint64_t> total_{0};
  std::atomic<uint32_t> cur_{0};
  const uint32_t slot_num_;
  std::unique_ptr<std::atomic<uint64_t>[]> slots_;
};

// kSpeed 1: amount per second over the window; 0: average per value.
template <int kSpeed>
class PRecentAVStat : public StatBase {
 public:
  PRecentAVStat(uint32_t interval, uint32_t periods);
  void count(uint64_t value);
  uint64_t speed() const { return speed_.load(std::memory_order_relaxed); }
  double rate() const { return rate_.load(std::memory_order_relaxed); }
  int32_t compute_tcb();

 private:
  void delete_self() override { delete this; }
  struct Slot {
    std::atomic<uint64_t> first{0};  // speed: end tick of the slot; rate: values counted
    std::atomic<uint64_t> sum{0};
  };
  std::atomic<double> rate_{0};
  std::atomic<uint64_t> speed_{0};
  uint64_t span_ = 0;  // timer thread only
  uint64_t sum_ = 0;   // timer thread only
  std::atomic<uint32_t> cur_{0};
  const uint32_t slot_num_;
  std::unique_ptr<Slot[]> slots_;
};

class PExtremeValueStat : public StatBase {
 public:
  PExtremeValueStat(bool is_max, uint32_t interval, uint32_t periods);
  void count(uint64_t value);
  uint64_t ev() const { return ev_.load(std::memory_order_relaxed); }
  int32_t compute_tcb();

 private:
  void delete_self() override { delete this; }
  uint64_t empty() const { return is_max_ ? 0 : ~uint64_t(0); }
  const uint32_t slot_num_;
  std::unique_ptr<std::atomic<uint64_t>[]> slots_;
  std::atomic<uint32_t> cur_{0};
  const bool is_max_;
  std::atomic<uint64_t> ev_{0};
};

// Schedules the next turn of `stat` on its kind's timer service (made and
// started on first use). False when the service cannot run or schedule.
bool schedule(PTotalStat* stat);
bool schedule(PRecentAVStat<1>* stat);
bool schedule(PRecentAVStat<0>* stat);
bool schedule(PExtremeValueStat* stat);

}  // namespace corekit::detail
