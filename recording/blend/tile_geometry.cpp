/*
 * Works out in integers where a source is drawn in its layout rectangle, and whether a picture
 * tile hides another tile; 64-bit products keep large sizes from overflowing.
 */
#include "recording/blend/tile_geometry.h"

#include <cstdlib>

namespace frameblend {
namespace {

// The kept part of a source side, lowered so that what is cut off is a
// multiple of 4 (each margin then stays even).
int64_t KeptSide(int64_t full, int64_t kept) {
  // Full 640, kept 601: rest is 3, so 600 stays and each margin is 20. A small kept side can drop
  // to 0, which PlaceSource refuses.
  int64_t rest = (full - kept) % 4;
  return rest == 0 ? kept : kept + rest - 4;
}

}  // namespace

bool PlaceSource(const LayoutRect& l, int srcWidth, int srcHeight, FitMode mode, Placement* out) {
  if (srcWidth <= 0 || srcHeight <= 0 || l.w <= 0 || l.h <= 0) return false;
  const int64_t sw = srcWidth, sh = srcHeight, w = l.w, h = l.h;
  Placement p;
  if (mode == FitMode::kFit) {
    int64_t b = sh * w / sw;
    if (b == h) {
      p = {l.x, l.y, l.x + l.w, l.y + l.h, 0, 0};
    } else if (b < h) {
      int top = l.y + int((h - b) / 2);
      p = {l.x, top, l.x + l.w, top + int(b), 0, 0};
    } else {
      int64_t a = sw * h / sh;
      int left = l.x + int((w - a) / 2);
      p = {left, l.y, left + int(a), l.y + l.h, 0, 0};
    }
  } else {
    p = {l.x, l.y, l.x + l.w, l.y + l.h, 0, 0};
    // Cross products compare the aspect ratios without division. 1920 x 1080 in 400 x 300 gives c
    // = 576000 and d = 432000, so 1440 columns stay and cropX is 240.
    int64_t c = sw * h, d = sh * w;
    if (c < d) {
      int64_t kept = KeptSide(sh, c / w);
      if (kept <= 0) return false;
      p.cropY = int((sh - kept) / 2);
    } else if (d < c) {
      int64_t kept = KeptSide(sw, d / h);
      if (kept <= 0) return false;
      p.cropX = int((sw - kept) / 2);
    }
  }
  *out = p;
  return true;
}

bool PictureHides(const LayoutRect& j, const LayoutRect& k) {
  // Needed for equal rectangles without area, where 0 < 0 below would fail.
  if (j == k) return true;
  int cxj = j.w / 2 + j.x, cyj = j.h / 2 + j.y;
  int cxk = k.w / 2 + k.x, cyk = k.h / 2 + k.y;
  return std::abs(cxj - cxk) < (j.w + k.w) / 2 && std::abs(cyj - cyk) < (j.h + k.h) / 2;
}

}  // namespace frameblend
