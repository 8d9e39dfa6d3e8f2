// Clocks. Thread-safe, no state.
#pragma once

#include <cstdint>

namespace plat {

// Milliseconds on CLOCK_MONOTONIC; never goes back, unrelated to wall time.
uint64_t monotonic_ms();

// Microseconds on CLOCK_MONOTONIC.
uint64_t monotonic_us();

// The monotonic millisecond count truncated to 32 bits, for code whose
// arithmetic expects a tick count that wraps after about 49.7 days.
uint32_t tick_count();

// Wall-clock milliseconds since 1970-01-01 00:00 UTC.
uint64_t wall_clock_ms();

// The local calendar time converted back to milliseconds since 1970: in
// every zone the same instant as the wall clock, which is what it reads;
// for time-point reports.
int64_t local_time_ms();

}  // namespace plat
