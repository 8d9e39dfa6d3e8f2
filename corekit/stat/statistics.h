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
}  // namespace corekit::detail

class COREKIT_API TotalStat {
 public:
  TotalStat();
  TotalStat(uint32_t interval, uint32_t periods);
  TotalStat(const TotalStat& other);
  TotalStat& operator=(const TotalStat& other);
  ~TotalStat();

  // True when running (also when it was already); false when the timer
  // cannot schedule it.
  bool start();
  void stop();
  void count_new_value(uint64_t value);
  uint64_t get_total() const;
  void get_count_param(uint32_t& interval, uint32_t& periods) const;

 private:
  corekit::detail::PTotalStat* stat_ = nullptr;
  uint32_t interval_;
  uint32_t periods_;
};

class COREKIT_API SpeedStat {
 public:
  SpeedStat();
  SpeedStat(uint32_t interval, uint32_t periods);
  SpeedStat(const SpeedStat& other);
  SpeedStat& operator=(const SpeedStat& other);
  ~SpeedStat();

  bool start();
  void stop();
  void count_new_value(uint64_t value);
  uint64_t get_speed() const;  // per second
  void get_count_param(uint32_t& interval, uint32_t& periods) const;

 private:
  corekit::detail::PRecentAVStat<1>* stat_ = nullptr;
  uint32_t interval_;
  uint32_t periods_;
};

class COREKIT_API RateStat {
 public:
  RateStat();
  RateStat(uint32_t interval, uint32_t periods);
  RateStat(const RateStat& other);
  RateStat& operator=(const RateStat& other);
  ~RateStat();

  bool start();
  void stop();
  void count_new_value(uint64_t value);
  double get_rate() const;
  void get_count_param(uint32_t& interval, uint32_t& periods) const;

 private:
  corekit::detail::PRecentAVStat<0>* stat_ = nullptr;
  uint32_t interval_;
  uint32_t periods_;
};

class COREKIT_API ExtremeValueStat {
 public:
  explicit ExtremeValueStat(bool is_max);
  ExtremeValueStat(bool is_max, uint32_t interval, uint32_t periods);
  ExtremeValueStat(const ExtremeValueStat& other);
  ExtremeValueStat& operator=(const ExtremeValueStat& other);
  ~ExtremeValueStat();

  bool start();
  void stop();
  void count_new_value(uint64_t value);
  uint64_t get_ev() const;
  void get_count_param(uint32_t& interval, uint32_t& periods) const;

 private:
  corekit::detail::PExtremeValueStat* stat_ = nullptr;
  uint32_t interval_;
  uint32_t periods_;
  bool is_max_;
};
