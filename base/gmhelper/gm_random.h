// The shared pseudo-random number of the base helpers: one process-wide
// linear congruential generator (seed = seed * 214013 + 2531011), seeded
// from the tick count on first use. Thread-safe: each call advances the
// seed with one compare-and-swap, so concurrent callers never get the same
// step. Not for anything that must be unpredictable.
#pragma once

#include <cstdint>

// The next number, 0 to 32767.
int GMSharedRandom();

namespace gm::testing {
// Replaces the generator's seed (tests only).
void set_random_seed(uint32_t seed);
}  // namespace gm::testing
