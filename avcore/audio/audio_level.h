// Levels of 16-bit PCM in dB: 20 log10(mean |sample| / 32768), -90.0 for
// silence. Pure, thread-safe.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace avcore::audio {

inline double LevelDb(double mean) { return mean > 0 ? 20 * std::log10(mean / 32768) : -90.0; }

// Mean |sample| per channel of interleaved samples (channel 0 into
// `means[0]`, channel 1 into `means[1]`); `channels` 1 or 2, and a
// second mean of 0 for mono. No samples give 0.
inline void MeanAbs(const int16_t* samples, int count, int channels, double means[2]) {
  double sums[2] = {0, 0};
  int perChannel = channels == 2 ? count / 2 : count;
  for (int i = 0; i < perChannel * (channels == 2 ? 2 : 1); ++i) sums[channels == 2 ? i % 2 : 0] += std::abs(samples[i]);
  means[0] = perChannel > 0 ? sums[0] / perChannel : 0;
  means[1] = perChannel > 0 && channels == 2 ? sums[1] / perChannel : 0;
}

}  // namespace avcore::audio
