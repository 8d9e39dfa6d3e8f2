/*
 * Ties the public statistics to their computing objects: start makes one and hands it to the
 * timer, feeding and getters go through the pointer, and stop only gives back the owner's
 * reference. The window is kept in the front, so a stopped statistic can start again with the same
 * settings and an empty ring. A null pointer means not started.
 */
#include "corekit/stat/statistics.h"

#include <new>

#include "corekit/stat/stat_compute.h"

namespace corekit::detail {
namespace {

// With 10 periods of 500 ms the default window is 5 seconds.
constexpr uint32_t kDefaultInterval = 500;
constexpr uint32_t kDefaultPeriods = 10;

// The computing objects allocate their rings in their constructors: a
// window too large for memory is a failed start, not an exception.
template <typename Compute>
Compute* make(uint32_t interval, uint32_t periods, bool) {
  try {
    return new Compute(interval, periods);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Needs its own version because this constructor also takes is_max, and takes it first.
template <>
PExtremeValueStat* make<PExtremeValueStat>(uint32_t interval, uint32_t periods, bool is_max) {
  try {
    return new PExtremeValueStat(is_max, interval, periods);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

template <StatKind kKind>
StatFront<kKind>::StatFront(uint32_t interval, uint32_t periods, bool is_max)
    : interval_(interval), periods_(periods), is_max_(is_max) {}

template <StatKind kKind>
StatFront<kKind>::StatFront(const StatFront& other)
    : interval_(other.interval_), periods_(other.periods_), is_max_(other.is_max_) {}

template <StatKind kKind>
StatFront<kKind>& StatFront<kKind>::operator=(const StatFront& other) {
  // The running object was built for the old window, so it is stopped, and the target stays
  // stopped even if it ran before. The test keeps a self-assignment from stopping a running
  // statistic.
  if (this != &other) {
    stop();
    interval_ = other.interval_;
    periods_ = other.periods_;
    is_max_ = other.is_max_;
  }
  return *this;
}

template <StatKind kKind>
StatFront<kKind>::~StatFront() {
  stop();
}

template <StatKind kKind>
bool StatFront<kKind>::start() {
  if (stat_) return true;
  Compute* stat = make<Compute>(interval_, periods_, is_max_);
  if (!stat) return false;
  if (!schedule(stat)) {
    // The count starts at 2, so the second release brings it to 0 and frees the object. stat_ is
    // still null, and start may be tried again.
    stat->release();  // the timer never took its reference
    stat->release();
    return false;
  }
  stat_ = stat;
  return true;
}

template <StatKind kKind>
void StatFront<kKind>::stop() {
  // Does not wait for the timer, whose next turn finds the count at 1 and frees the object; after
  // this call the pointer must not be used.
  if (stat_) stat_->release();
  stat_ = nullptr;
}

template <StatKind kKind>
void StatFront<kKind>::count_new_value(uint64_t value) {
  if (stat_) stat_->count(value);
}

template <StatKind kKind>
void StatFront<kKind>::get_count_param(uint32_t& interval, uint32_t& periods) const {
  interval = interval_;
  periods = periods_;
}

template class StatFront<StatKind::total>;
template class StatFront<StatKind::speed>;
template class StatFront<StatKind::rate>;
template class StatFront<StatKind::extreme>;

}  // namespace corekit::detail

using corekit::detail::kDefaultInterval;
using corekit::detail::kDefaultPeriods;

TotalStat::TotalStat() : TotalStat(kDefaultInterval, kDefaultPeriods) {}
TotalStat::TotalStat(uint32_t interval, uint32_t periods) : StatFront(interval, periods, false) {}
uint64_t TotalStat::get_total() const { return compute() ? compute()->total() : 0; }

SpeedStat::SpeedStat() : SpeedStat(kDefaultInterval, kDefaultPeriods) {}
SpeedStat::SpeedStat(uint32_t interval, uint32_t periods) : StatFront(interval, periods, false) {}
uint64_t SpeedStat::get_speed() const { return compute() ? compute()->speed() : 0; }

RateStat::RateStat() : RateStat(kDefaultInterval, kDefaultPeriods) {}
RateStat::RateStat(uint32_t interval, uint32_t periods) : StatFront(interval, periods, false) {}
double RateStat::get_rate() const { return compute() ? compute()->rate() : 0.0; }

ExtremeValueStat::ExtremeValueStat(bool is_max) : ExtremeValueStat(is_max, kDefaultInterval, kDefaultPeriods) {}
ExtremeValueStat::ExtremeValueStat(bool is_max, uint32_t interval, uint32_t periods)
    : StatFront(interval, periods, is_max) {}
// A running statistic also gives 0 until its first turn, even for a minimum.
uint64_t ExtremeValueStat::get_ev() const { return compute() ? compute()->ev() : 0; }
