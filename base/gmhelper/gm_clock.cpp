/*
 * Passes both clock readings through unchanged from the platform layer.
 */
#include "base/gmhelper/gm_clock.h"

#include "platform/clock.h"

uint64_t GMMonotonicMs() { return plat::monotonic_ms(); }

uint64_t GMWallClockMs() { return plat::wall_clock_ms(); }
