/*
 * Rotates the slot rings behind the windowed statistics and recomputes their results. schedule
 * arms an object on its kind's timer, and compute_tcb publishes a new result and then arms the
 * next turn itself. Feeders and the timer thread meet only in the atomic slots and in cur_, which
 * names the slot being filled. A turn first checks whether the owner has let go, since the object
 * may be freed there.
 */
#include "corekit/stat/stat_compute.h"

#include <algorithm>

#include "base/gmhelper/gm_clock.h"
#include "base/gmhelper/gm_custom_timer.h"
#include "corekit/internal/log_records.h"

namespace corekit::detail {
namespace {

// One timer service per kind, each with its own loop thread, made on first
// use and kept to the end of the process (statistics may run until then).
template <typename Stat>
GMCustomTimer<Stat>* service() {
  // A local static is initialized once even when several threads arrive together. A failed init
  // leaves null here for good, so later schedule calls of this kind return false without a new
  // try.
  static GMCustomTimer<Stat>* const timer = []() -> GMCustomTimer<Stat>* {
    auto* instance = new GMCustomTimer<Stat>;
    if (!instance->init()) return nullptr;  // kept: the object is small and made once
    instance->enable();
    return instance;
  }();
  return timer;
}

template <typename Stat>
bool schedule_on_service(Stat* stat) {
  GMCustomTimer<Stat>* timer = service<Stat>();
  return timer && timer->SetTimer(stat->interval(), stat);
}

}  // namespace

bool schedule(PTotalStat* stat) { return schedule_on_service(stat); }
bool schedule(PRecentAVStat<1>* stat) { return schedule_on_service(stat); }
bool schedule(PRecentAVStat<0>* stat) { return schedule_on_service(stat); }
bool schedule(PExtremeValueStat* stat) { return schedule_on_service(stat); }

PTotalStat::PTotalStat(uint32_t interval, uint32_t periods)
    : StatBase(interval), slot_num_(periods + 1), slots_(new std::atomic<uint64_t>[periods + 1]) {
  for (uint32_t i = 0; i < slot_num_; ++i) slots_[i].store(0, std::memory_order_relaxed);
}

void PTotalStat::count(uint64_t value) {
  if (value != 0) slots_[cur_.load(std::memory_order_relaxed)].fetch_add(value, std::memory_order_relaxed);
}

int32_t PTotalStat::compute_tcb() {
  // When this is true the object is already deleted, so the turn must leave without touching a
  // member.
  if (reap_if_abandoned()) return 0;
  uint32_t previous = cur_.load(std::memory_order_relaxed);
  uint32_t old = (previous + 1) % slot_num_;
  // Emptied before it becomes current; the other order would throw away values counted in between.
  uint64_t dropped = slots_[old].exchange(0, std::memory_order_relaxed);
  cur_.store(old, std::memory_order_relaxed);
  uint64_t total = total_.load(std::memory_order_relaxed);
  // With three slots holding 5, 7 and the current 4, total_ is 12; the turn drops 5 and adds 4,
  // giving 11. A value that lands late in a slot already summed is missing from total_, so dropped
  // can exceed it; max then stops the result at 0 instead of letting it wrap.
  total_.store(std::max(total, dropped) - dropped + slots_[previous].load(std::memory_order_relaxed),
               std::memory_order_relaxed);
  if (!schedule(this)) write_error("PTotalStat::compute_tcb->fail to SetTimer");
  return 0;
}

template <int kSpeed>
PRecentAVStat<kSpeed>::PRecentAVStat(uint32_t interval, uint32_t periods)
    : StatBase(interval), slot_num_(periods + 1), slots_(new Slot[periods + 1]) {
  if (kSpeed) {
    uint64_t now = GMMonotonicMs();
    // Until the ring has gone round once, turns measure their span from this tick.
    for (uint32_t i = 0; i < slot_num_; ++i) slots_[i].first.store(now, std::memory_order_relaxed);
  }
}

template <int kSpeed>
void PRecentAVStat<kSpeed>::count(uint64_t value) {
  Slot& slot = slots_[cur_.load(std::memory_order_relaxed)];
  if (value != 0) slot.sum.fetch_add(value, std::memory_order_relaxed);
  if (!kSpeed) slot.first.fetch_add(1, std::memory_order_relaxed);  // a 0 counts as a value
}

template <int kSpeed>
int32_t PRecentAVStat<kSpeed>::compute_tcb() {
  if (reap_if_abandoned()) return 0;
  uint32_t previous = cur_.load(std::memory_order_relaxed);
  uint32_t old = (previous + 1) % slot_num_;
  uint64_t dropped = slots_[old].sum.exchange(0, std::memory_order_relaxed);
  if (kSpeed) {
    // The end of the oldest slot is the start of the window that remains. With periods 2 and ends
    // at 1000 and 1500, a turn at 2000 gets a span of 1000 ms, and a sum of 30 gives 30 per
    // second.
    uint64_t start = slots_[old].first.load(std::memory_order_relaxed);
    cur_.store(old, std::memory_order_relaxed);
    sum_ = std::max(sum_, dropped) - dropped + slots_[previous].sum.load(std::memory_order_relaxed);
    uint64_t now = GMMonotonicMs();
    slots_[previous].first.store(now, std::memory_order_relaxed);
    if (now < start) {  // the clock went back: start over
      // The ticks are reset with the sums, as one left in the future would send a later turn here
      // again.
      for (uint32_t i = 0; i < slot_num_; ++i) {
        slots_[i].first.store(now, std::memory_order_relaxed);
        slots_[i].sum.store(0, std::memory_order_relaxed);
      }
      span_ = sum_ = 0;
      cur_.store(0, std::memory_order_relaxed);
      if (!schedule(this)) write_error("PRecentAVStat::compute_tcb->fail to SetTimer 1");
      return 0;
    }
    span_ = now - start;
    // Multiplied before dividing, so that low rates keep their precision.
    speed_.store(span_ == 0 ? 0 : uint64_t(double(sum_) * 1000.0 / double(span_)), std::memory_order_relaxed);
    if (span_ == 0) rate_.store(0, std::memory_order_relaxed);
  } else {
    // In this kind first is a count: values 0, 10 and 20 give 30 over 3, a rate of 10.
    uint64_t dropped_count = slots_[old].first.exchange(0, std::memory_order_relaxed);
    cur_.store(old, std::memory_order_relaxed);
    sum_ = std::max(sum_, dropped) - dropped + slots_[previous].sum.load(std::memory_order_relaxed);
    span_ = std::max(span_, dropped_count) - dropped_count + slots_[previous].first.load(std::memory_order_relaxed);
    if (span_ == 0) {
      rate_.store(0, std::memory_order_relaxed);
      speed_.store(0, std::memory_order_relaxed);
    } else {
      rate_.store(double(sum_) / double(span_), std::memory_order_relaxed);
    }
  }
  if (!schedule(this)) write_error("PRecentAVStat::compute_tcb->fail to SetTimer 2");
  return 0;
}

template class PRecentAVStat<1>;
template class PRecentAVStat<0>;

PExtremeValueStat::PExtremeValueStat(bool is_max, uint32_t interval, uint32_t periods)
    : StatBase(interval),
      slot_num_(periods == 0 ? 1 : periods),
      slots_(new std::atomic<uint64_t>[periods == 0 ? 1 : periods]),
      is_max_(is_max) {
  for (uint32_t i = 0; i < slot_num_; ++i) slots_[i].store(empty(), std::memory_order_relaxed);
}

void PExtremeValueStat::count(uint64_t value) {
  std::atomic<uint64_t>& slot = slots_[cur_.load(std::memory_order_relaxed)];
  uint64_t seen = slot.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once the value is stored or the slot holds
  // one at least as extreme.
  while (is_max_ ? value > seen : value < seen) {
    if (slot.compare_exchange_weak(seen, value, std::memory_order_relaxed)) break;
  }
}

int32_t PExtremeValueStat::compute_tcb() {
  if (reap_if_abandoned()) return 0;
  uint32_t next = (cur_.load(std::memory_order_relaxed) + 1) % slot_num_;
  // There is no spare slot here: the oldest one still counts in this turn and is emptied for the
  // next interval. For a maximum with 9, 4 and the current 6, this turn gives 9 and the next, with
  // nothing new, 6.
  uint64_t extreme = slots_[next].exchange(empty(), std::memory_order_relaxed);
  cur_.store(next, std::memory_order_relaxed);
  for (uint32_t i = 1; i < slot_num_; ++i) {
    uint64_t value = slots_[(next + i) % slot_num_].load(std::memory_order_relaxed);
    extreme = is_max_ ? std::max(extreme, value) : std::min(extreme, value);
  }
  ev_.store(extreme, std::memory_order_relaxed);
  if (!schedule(this)) write_error("PExtremeValueStat::compute_tcb->fail to SetTimer");
  return 0;
}

}  // namespace corekit::detail
