// The receive mixer's sum of blocks with its adaptive limiter. Pure,
// thread-safe.
#pragma once

#include <cstdint>

namespace avcore::audio {

struct MixInput {
  const int16_t* samples;
  int count;  // samples available; the rest of the tick counts as silence
};

// Mixes `n` inputs into `out` (`samples` long): none gives silence, one is
// copied unchanged, two or more are summed with a gain that starts at 1.0,
// drops to keep a clipped sum at full scale and then recovers 1/32 of the
// way to 1.0 on every sample.
void MixBlocks(const MixInput* inputs, int n, int samples, int16_t* out);

}  // namespace avcore::audio
