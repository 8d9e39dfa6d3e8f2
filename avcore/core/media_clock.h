// The millisecond clocks of the media framework. Thread-safe, no state.
#pragma once

#include <cstdint>

namespace avcore {

// Wall-clock milliseconds since 1970 (64-bit; only differences are used).
int64_t GetTimeOfDayMs();

// Monotonic milliseconds; never goes back.
int64_t GetPerfCounterMs();

// Local calendar time as milliseconds since 1970 (the local offset and
// daylight saving applied), for time-point reports.
int64_t GetLocalTimeMs();

}  // namespace avcore
