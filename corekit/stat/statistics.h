// Sliding-window statistics that any thread feeds and that a timer thread
// recomputes every `interval` ms over the last `periods` intervals:
//   TotalStat         sum of the values
//   SpeedStat         amount per second
//   RateStat          average value per counted value (a 0 counts)
//   ExtremeValueStat  maximum or minimum (the minimum of an empty window is
//                     all bits set)
// Feeding costs one or two interlocked operations, no lock. Results lag
// their window by up to one interval. Getters return 0 when not started.
//
// Each kind has its own timer service (one thread), made on first start.
// The four share their window, their life cycle and their feeding through
// StatFront; each adds only its result.
//
// Thread-safety: count_new_value and the getters from any thread at any
// time; start and stop by the owner, not racing with feeders. A copy has
// the source's interval and periods and is not started. Destruction stops
// the statistic.
#pragma once

#include <cstdint>

#include "corekit/corekit_api.h"

namespace corekit::detail {
class PTotalStat;
template <int kSpeed>
class PRecentAVStat;
class PExtremeValueStat;

// The kind of statistic (a plain value, so that the exported front does not
// take the visibility of the private computing classes).
enum class StatKind { total, speed, rate, extreme };
template <StatKind kKind>
struct ComputeOf;
template <>
struct ComputeOf<StatKind::total> {
  using type = PTotalStat;
};
template <>
struct ComputeOf<StatKind::speed> {
  using type = PRecentAVStat<1>;
};
template <>
struct ComputeOf<StatKind::rate> {
  using type = PRecentAVStat<0>;
};
template <>
struct ComputeOf<StatKind::extreme> {
  using type = PExtremeValueStat;
};

// What the four statistics have in common: the window they were given
// (interval and periods, plus the kind of extreme for ExtremeValueStat;
// the others ignore it) and the computing object that runs while they are
// started.
template <StatKind kKind>
class COREKIT_API StatFront {
 public:
  using Compute = typename ComputeOf<kKind>::type;

  // True when running (also when it was already); false when the computing
  // object cannot be made or the timer cannot schedule it.
  bool start();
  void stop();
  // Ignored while not started.
  void count_new_value(uint64_t value);
  void get_count_param(uint32_t& interval, uint32_t& periods) const;

 protected:
  StatFront(uint32_t interval, uint32_t periods, bool is_max);
  StatFront(const StatFront& other);
  StatFront& operator=(const StatFront& other);
  ~StatFront();

  // The running computing object; null when not started.
  const Compute* compute() const { return stat_; }

 private:
  Compute* stat_ = nullptr;
  uint32_t interval_;
  uint32_t periods_;
  bool is_max_;
};

extern template class StatFront<StatKind::total>;
extern template class StatFront<StatKind::speed>;
extern template class StatFront<StatKind::rate>;
extern template class StatFront<StatKind::extreme>;

}  // namespace corekit::detail

class COREKIT_API TotalStat : public corekit::detail::StatFront<corekit::detail::StatKind::total> {
 public:
  TotalStat();
  TotalStat(uint32_t interval, uint32_t periods);
  uint64_t get_total() const;
};

class COREKIT_API SpeedStat : public corekit::detail::StatFront<corekit::detail::StatKind::speed> {
 public:
  SpeedStat();
  SpeedStat(uint32_t interval, uint32_t periods);
  uint64_t get_speed() const;  // per second
};

class COREKIT_API RateStat : public corekit::detail::StatFront<corekit::detail::StatKind::rate> {
 public:
  RateStat();
  RateStat(uint32_t interval, uint32_t periods);
  double get_rate() const;
};

class COREKIT_API ExtremeValueStat : public corekit::detail::StatFront<corekit::detail::StatKind::extreme> {
 public:
  explicit ExtremeValueStat(bool is_max);
  ExtremeValueStat(bool is_max, uint32_t interval, uint32_t periods);
  uint64_t get_ev() const;
};
