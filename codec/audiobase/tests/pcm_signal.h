// Signals and measures for audio codec tests and benchmarks: interleaved
// 16-bit PCM sines and noise, RMS and the SNR of a decoded signal against
// its source. Pure functions.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace pcm_test {

// `frames` sample frames of a sine on every channel.
inline std::vector<int16_t> sine(int rate, int channels, size_t frames, double hz,
                                 double amplitude, size_t start_frame = 0) {
  std::vector<int16_t> out(frames * channels);
  for (size_t i = 0; i < frames; ++i) {
    double t = double(start_frame + i) / rate;
    auto v = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * t)));
    for (int c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
  return out;
}

inline std::vector<int16_t> noise(size_t samples, double amplitude, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> dist(0.0, amplitude);
  std::vector<int16_t> out(samples);
  for (auto& s : out) s = static_cast<int16_t>(std::clamp(dist(gen), -32768.0, 32767.0));
  return out;
}

inline double rms(const int16_t* samples, size_t count) {
  if (count == 0) return 0;
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
  return std::sqrt(sum / count);
}

// SNR in dB of `decoded` against the best-aligned slice of `source`
// (a codec delays its output by an unknown number of samples, searched up to
// `max_delay`), over `count` samples starting at `from` in `decoded`.
inline double snr_db(const std::vector<int16_t>& source, const std::vector<int16_t>& decoded,
                     size_t from, size_t count, size_t max_delay) {
  double best = -1e9;
  for (size_t delay = 0; delay <= max_delay && delay <= from; ++delay) {
    double signal = 0, error = 0;
    for (size_t i = from; i < from + count && i < decoded.size(); ++i) {
      double s = source[i - delay];
      double e = decoded[i] - s;
      signal += s * s;
      error += e * e;
    }
    if (error == 0) return 200;
    best = std::max(best, 10 * std::log10(signal / error));
  }
  return best;
}

}  // namespace pcm_test
