#include "corekit/stat/statistics.h"

#include <new>

#include "corekit/stat/stat_compute.h"

namespace {

constexpr uint32_t kDefaultInterval = 500;
constexpr uint32_t kDefaultPeriods = 10;

// Makes and schedules a computing object; null when either fails.
template <typename Stat, typename... Args>
Stat* launch(Args... args) {
  auto* stat = new (std::nothrow) Stat(args...);
  if (!stat) return nullptr;
  if (!corekit::detail::schedule(stat)) {
    stat->release();  // the timer never took its reference
    stat->release();
    return nullptr;
  }
  return stat;
}

template <typename Stat>
void drop(Stat*& stat) {
  if (stat) stat->release();
  stat = nullptr;
}

}  // namespace

// TotalStat

TotalStat::TotalStat() : TotalStat(kDefaultInterval, kDefaultPeriods) {}
TotalStat::TotalStat(uint32_t interval, uint32_t periods) : interval_(interval), periods_(periods) {}
TotalStat::TotalStat(const TotalStat& other) : interval_(other.interval_), periods_(other.periods_) {}
TotalStat& TotalStat::operator=(const TotalStat& other) {
  if (this != &other) {
    stop();
    interval_ = other.interval_;
    periods_ = other.periods_;
  }
  return *this;
}
TotalStat::~TotalStat() { stop(); }

bool TotalStat::start() {
  if (!stat_) stat_ = launch<corekit::detail::PTotalStat>(interval_, periods_);
  return stat_ != nullptr;
}
void TotalStat::stop() { drop(stat_); }
void TotalStat::count_new_value(uint64_t value) {
  if (stat_) stat_->count(value);
}
uint64_t TotalStat::get_total() const { return stat_ ? stat_->total() : 0; }
void TotalStat::get_count_param(uint32_t& interval, uint32_t& periods) const {
  interval = interval_;
  periods = periods_;
}

// SpeedStat

SpeedStat::SpeedStat() : SpeedStat(kDefaultInterval, kDefaultPeriods) {}
SpeedStat::SpeedStat(uint32_t interval, uint32_t periods) : interval_(interval), periods_(periods) {}
SpeedStat::SpeedStat(const SpeedStat& other) : interval_(other.interval_), periods_(other.periods_) {}
SpeedStat& SpeedStat::operator=(const SpeedStat& other) {
  if (this != &other) {
    stop();
    interval_ = other.interval_;
    periods_ = other.periods_;
  }
  return *this;
}
SpeedStat::~SpeedStat() { stop(); }

bool SpeedStat::start() {
  if (!stat_) stat_ = launch<corekit::detail::PRecentAVStat<1>>(interval_, periods_);
  return stat_ != nullptr;
}
void SpeedStat::stop() { drop(stat_); }
void SpeedStat::count_new_value(uint64_t value) {
  if (stat_) stat_->count(value);
}
uint64_t SpeedStat::get_speed() const { return stat_ ? stat_->speed() : 0; }
void SpeedStat::get_count_param(uint32_t& interval, uint32_t& periods) const {
  interval = interval_;
  periods = periods_;
}

// RateStat

RateStat::RateStat() : RateStat(kDefaultInterval, kDefaultPeriods) {}
RateStat::RateStat(uint32_t interval, uint32_t periods) : interval_(interval), periods_(periods) {}
RateStat::RateStat(const RateStat& other) : interval_(other.interval_), periods_(other.periods_) {}
RateStat& RateStat::operator=(const RateStat& other) {
  if (this != &other) {
    stop();
    interval_ = other.interval_;
    periods_ = other.periods_;
  }
  return *this;
}
RateStat::~RateStat() { stop(); }

bool RateStat::start() {
  if (!stat_) stat_ = launch<corekit::detail::PRecentAVStat<0>>(interval_, periods_);
  return stat_ != nullptr;
}
void RateStat::stop() { drop(stat_); }
void RateStat::count_new_value(uint64_t value) {
  if (stat_) stat_->count(value);
}
double RateStat::get_rate() const { return stat_ ? stat_->rate() : 0.0; }
void RateStat::get_count_param(uint32_t& interval, uint32_t& periods) const {
  interval = interval_;
  periods = periods_;
}

// ExtremeValueStat

ExtremeValueStat::ExtremeValueStat(bool is_max) : ExtremeValueStat(is_max, kDefaultInterval, kDefaultPeriods) {}
ExtremeValueStat::ExtremeValueStat(bool is_max, uint32_t interval, uint32_t periods)
    : interval_(interval), periods_(periods), is_max_(is_max) {}
ExtremeValueStat::ExtremeValueStat(const ExtremeValueStat& other)
    : interval_(other.interval_), periods_(other.periods_), is_max_(other.is_max_) {}
ExtremeValueStat& ExtremeValueStat::operator=(const ExtremeValueStat& other) {
  if (this != &other) {
    stop();
    interval_ = other.interval_;
    periods_ = other.periods_;
    is_max_ = other.is_max_;
  }
  return *this;
}
ExtremeValueStat::~ExtremeValueStat() { stop(); }

bool ExtremeValueStat::start() {
  if (!stat_) stat_ = launch<corekit::detail::PExtremeValueStat>(is_max_, interval_, periods_);
  return stat_ != nullptr;
}
void ExtremeValueStat::stop() { drop(stat_); }
void ExtremeValueStat::count_new_value(uint64_t value) {
  if (stat_) stat_->count(value);
}
uint64_t ExtremeValueStat::get_ev() const { return stat_ ? stat_->ev() : 0; }
void ExtremeValueStat::get_count_param(uint32_t& interval, uint32_t& periods) const {
  interval = interval_;
  periods = periods_;
}
