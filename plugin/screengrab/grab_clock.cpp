/*
 * Passes both clock reads straight on to the platform layer's functions.
 */
#include "plugin/screengrab/grab_clock.h"

#include "platform/clock.h"

namespace screengrab {

int64_t GetPerfCounterMs() { return static_cast<int64_t>(plat::monotonic_ms()); }

int64_t GetLocalTimeMs() { return plat::local_time_ms(); }

}  // namespace screengrab
