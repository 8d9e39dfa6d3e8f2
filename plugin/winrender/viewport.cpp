/*
 * Chooses a viewport by comparing the area's and the picture's aspect as cross products, which
 * avoids rounding before the division. One side then keeps the window's size and the other is
 * scaled and centred. Equal aspects give the whole area.
 */
#include "plugin/winrender/viewport.h"

#include <cstdint>

namespace winrender {

namespace {

// Products in 64 bits: 4096-pixel pictures in large windows overflow int.
using Wide = int64_t;

Viewport whole(int w, int h) { return Viewport{0, 0, w, h}; }

Viewport fixed_box(int W, int H, int aspx, int aspy) {
  // For 4:3 in 1000x500, 2000 < 3000 gives width 666 at x 167. Both aspect numbers must be
  // positive, as the caller ensures.
  if (Wide(aspx) * H < Wide(aspy) * W) {
    int width = int(Wide(aspx) * H / aspy);
    return Viewport{(W - width) / 2, 0, width, H};
  }
  if (Wide(aspy) * W < Wide(aspx) * H) {
    int height = int(Wide(aspy) * W / aspx);
    return Viewport{0, (H - height) / 2, W, height};
  }
  return whole(W, H);
}

Viewport fill_and_crop(int W, int H, int dw, int dh) {
  // A 640x480 picture in 1000x500 becomes 1000x750 at y -125, cutting 125 rows at top and bottom.
  if (Wide(H) * dw < Wide(dh) * W) {
    int height = int(Wide(dh) * W / dw);
    return Viewport{0, -((height - H) / 2), W, height};
  }
  if (Wide(dh) * W < Wide(H) * dw) {
    int width = int(Wide(H) * dw / dh);
    return Viewport{-((width - W) / 2), 0, width, H};
  }
  return whole(W, H);
}

}  // namespace

Viewport fit_viewport(int W, int H, int w, int h) {
  // Avoids dividing by zero for an empty picture.
  if (w < 1 || h < 1) return whole(W, H);
  if (Wide(w) * H < Wide(h) * W) {
    int width = int(Wide(w) * H / h);
    return Viewport{(W - width) / 2, 0, width, H};
  }
  if (Wide(h) * W < Wide(w) * H) {
    int height = int(Wide(h) * W / w);
    return Viewport{0, (H - height) / 2, W, height};
  }
  return whole(W, H);
}

Viewport viewport_for_aspect(int W, int H, int w, int h, int aspx, int aspy, int orientation) {
  bool sideways = orientation == 90 || orientation == 270;
  if (sideways) aspx = aspy = -2;
  if (aspx == -1 && aspy == -1) return whole(W, H);
  if (aspx >= 1 && aspy >= 1) return fixed_box(W, H, aspx, aspy);
  if (aspx == -2 && aspy == -2) {
    if (w < 1 || h < 1) return whole(W, H);
    return sideways ? fill_and_crop(W, H, h, w) : fill_and_crop(W, H, w, h);
  }
  return fit_viewport(W, H, w, h);
}

}  // namespace winrender
