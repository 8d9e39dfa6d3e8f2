// ScreenGrab's own copies of the media framework's clocks (time stamps and
// time-point reports). Thread-safe, no state.
#pragma once

#include <cstdint>

namespace screengrab {

// Monotonic milliseconds (plat::monotonic_ms), the clock of AvCore's
// GetPerfCounterMs.
int64_t GetPerfCounterMs();

// Local calendar time as milliseconds since 1970 (local offset applied).
int64_t GetLocalTimeMs();

}  // namespace screengrab
