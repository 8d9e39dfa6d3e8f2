// The built-in pictures of the annotation renders: seven 20 x 20 icons
// (keys 0 to 6: a red cross, a green tick, blue scissors, an orange plus
// sign, a red flag, a yellow star, a blue pin) and three 166 x 166 stamps
// (7 and 8: a grey, half-transparent wire-mesh frame seen from the front
// and from the side; 9: a red round stamp with the word PASS), drawn once
// with Cairo on transparent backgrounds. Read-only after construction, so
// any thread may look pictures up.
#pragma once

#include <cairo.h>

#include <map>

#include "plugin/drawing/argb_surface.h"

namespace draw {

constexpr int kIconSide = 20;
constexpr int kStampSide = 166;

class PictureTable {
 public:
  // Draws every picture. An icon that cannot be made is left out of the
  // table; a stamp's key stays, without a picture.
  PictureTable();

  // false: no such key; true with `*picture` the picture (premultiplied),
  // or null for a key whose picture could not be made.
  bool find(int flag_type, cairo_surface_t** picture) const;

 private:
  std::map<int, ArgbSurface> pictures_;
};

}  // namespace draw
