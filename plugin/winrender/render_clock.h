// The render plug-in's own copies of the media framework's clocks, for
// pacing and time-point reports. Thread-safe, no state.
#pragma once

#include <cstdint>

namespace winrender {

// Monotonic milliseconds; never goes back.
int64_t GetPerfCounterMs();

// Local calendar time as milliseconds since 1970 (local offset applied).
int64_t GetLocalTimeMs();

}  // namespace winrender
