// The millisecond clocks of the base helpers. Thread-safe, no state.
#pragma once

#include <cstdint>

// Monotonic milliseconds (never goes back, unrelated to wall time); the
// clock for measuring intervals.
uint64_t GMMonotonicMs();

// Wall-clock milliseconds since 1970-01-01 00:00 UTC.
uint64_t GMWallClockMs();
