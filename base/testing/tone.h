// Test support: how strongly one frequency is present in PCM, by the
// Goertzel algorithm. For tests that play or code a tone and look for it
// (in a sink's monitor, after a codec round trip). Header-only, pure.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace tone_test {

// The Goertzel sums of `frames` samples read `stride` apart (the channel
// count, to look at one channel of interleaved samples).
struct ToneSums {
  double power = 0;   // |X(hz)|^2
  double energy = 0;  // sum of the squared samples
  size_t frames = 0;
};

template <class Sample>
ToneSums goertzel(const Sample* samples, size_t frames, double hz, double rate, size_t stride = 1) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / rate);
  double s1 = 0, s2 = 0;
  ToneSums sums;
  for (size_t i = 0; i < frames; ++i) {
    const double x = static_cast<double>(samples[i * stride]);
    const double s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
    sums.energy += x * x;
  }
  sums.power = std::max(s1 * s1 + s2 * s2 - coefficient * s1 * s2, 0.0);
  sums.frames = frames;
  return sums;
}

// The amplitude of a sine at `hz`, in the samples' own unit.
template <class Sample>
double tone_amplitude(const Sample* samples, size_t frames, double hz, double rate, size_t stride = 1) {
  if (frames == 0) return 0;
  return 2 * std::sqrt(goertzel(samples, frames, hz, rate, stride).power) / static_cast<double>(frames);
}

// The share (0..1) of the samples' power that lies at `hz`; a tone that
// comes through a perceptual codec keeps most of its power there.
template <class Sample>
double tone_share(const Sample* samples, size_t frames, double hz, double rate, size_t stride = 1) {
  const ToneSums sums = goertzel(samples, frames, hz, rate, stride);
  if (sums.energy == 0) return 0;
  return std::min(1.0, 2 * sums.power / (static_cast<double>(frames) * sums.energy));
}

// The mean share of `hz` over consecutive windows of `window` frames, of
// the windows that hold any sound. For sound that went through a live
// device: a gap of a few samples (the device running dry) shifts the
// phase of all that follows, which a sum over the whole recording takes
// for a missing tone, while each window still holds it. A window of a
// whole number of the tone's periods sees no leakage of it.
template <class Sample>
double windowed_tone_share(const Sample* samples, size_t frames, double hz, double rate, size_t window,
                           size_t stride = 1) {
  if (window == 0) return 0;
  double sum = 0;
  size_t counted = 0;
  for (size_t at = 0; at + window <= frames; at += window) {
    const ToneSums sums = goertzel(samples + at * stride, window, hz, rate, stride);
    if (sums.energy == 0) continue;
    sum += std::min(1.0, 2 * sums.power / (static_cast<double>(window) * sums.energy));
    ++counted;
  }
  return counted == 0 ? 0 : sum / static_cast<double>(counted);
}

}  // namespace tone_test
