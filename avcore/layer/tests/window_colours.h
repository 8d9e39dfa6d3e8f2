// Test support for the window tests: how many distinct colours a test
// window shows, sampled every 4 pixels (a bare window has one or two; a
// decoded test pattern many).
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "plugin/winrender/tests/x_test_window.h"

namespace layertest {

inline size_t Colours(winrender::testing::XTestWindow& window) {
  std::vector<uint32_t> pixels;
  int w = 0, h = 0;
  if (!window.capture(&pixels, &w, &h)) return 0;
  std::set<uint32_t> colours;
  for (int y = 0; y < h; y += 4)
    for (int x = 0; x < w; x += 4) colours.insert(pixels[static_cast<size_t>(y) * w + x]);
  return colours.size();
}

}  // namespace layertest
