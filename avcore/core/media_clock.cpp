/*
 * Thin adapters that give the platform's clocks as the signed 64-bit milliseconds the framework
 * calculates with.
 */
#include "avcore/core/media_clock.h"

#include "platform/clock.h"

namespace avcore {

int64_t GetTimeOfDayMs() { return static_cast<int64_t>(plat::wall_clock_ms()); }

int64_t GetPerfCounterMs() { return static_cast<int64_t>(plat::monotonic_ms()); }

int64_t GetLocalTimeMs() { return plat::local_time_ms(); }

}  // namespace avcore
