// Reading back what a test drew: straight ARGB pixels of a surface.
#pragma once

#include <cstdint>

#include "plugin/drawing/argb_surface.h"

namespace draw::testing {

inline uint32_t pixel_at(ArgbSurface& s, int x, int y) {
  uint32_t p = reinterpret_cast<const uint32_t*>(s.pixels() + y * s.stride())[x];
  unpremultiply_row(&p, &p, 1);
  return p;
}

inline int alpha_at(ArgbSurface& s, int x, int y) { return static_cast<int>(pixel_at(s, x, y) >> 24); }

inline bool drawn(ArgbSurface& s, int x, int y) { return alpha_at(s, x, y) > 200; }
inline bool empty(ArgbSurface& s, int x, int y) { return alpha_at(s, x, y) < 20; }

}  // namespace draw::testing
