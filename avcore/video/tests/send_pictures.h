// Test pictures of the send-path round trips: a captured 1280x720-style
// frame (I420 and its trailer) with gradients that move with `n`, and the
// PSNR of two sample runs.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "avcore/video/tests/send_fakes.h"

namespace vstest {

// Frame n of a width x height capture, stamped 1000 + 40 n; the luma
// gradient moves `step` samples a frame.
inline std::vector<uint8_t> GradientFrame(int width, int height, int n, int step) {
  std::vector<uint8_t> frame = CapturedFrame(width, height, 1000 + 40 * n);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) frame[size_t(y) * width + x] = uint8_t(40 + (x + step * n) / 8 + y / 6);
  uint8_t* u = frame.data() + size_t(width) * height;
  uint8_t* v = u + size_t(width) * height / 4;
  for (int y = 0; y < height / 2; ++y)
    for (int x = 0; x < width / 2; ++x) {
      u[y * (width / 2) + x] = uint8_t(90 + x / 16);
      v[y * (width / 2) + x] = uint8_t(160 - y / 8);
    }
  return frame;
}

inline double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

}  // namespace vstest
