// DurationCounter: milliseconds elapsed since a begin time, on the
// monotonic millisecond clock, or (precise) on the microsecond clock
// rounded down to milliseconds. Not thread-safe: one owner.
#pragma once

#include <cstdint>

#include "corekit/corekit_api.h"

class COREKIT_API DurationCounter {
 public:
  // Begins now; the default uses the millisecond clock.
  explicit DurationCounter(bool precise = false);

  void reset_begin_time();
  uint64_t get_duration() const;

 private:
  uint64_t now() const;

  uint64_t begin_;
  bool precise_;
};
