#include "plugin/drawing/text_layout.h"

namespace draw {

bool uses_fixed_layout(const TextLayoutInput& in) {
  const GEO_Rect& r = in.box;
  return in.trans_flag == 1 &&
         ((r.left >= 0 && r.right <= in.area_width) ||
          static_cast<double>(r.right - r.left) <= 1.5 * in.font_size || in.angle != 0.0f);
}

TextLayout lay_out_text(const TextLayoutInput& in, double bw, double bh) {
  const GEO_Rect& r = in.box;
  const double cx = in.centre.x, cy = in.centre.y;
  TextLayout out;
  if (uses_fixed_layout(in)) {
    const int grow = in.whiteboard ? 1 : 0;
    out.fixed = true;
    out.rect = {r.left - cx, r.top - cy, static_cast<double>(r.right - r.left + grow),
                static_cast<double>(r.bottom - r.top + grow)};
    out.box = r;
    return out;
  }
  const double f = in.font_size;
  const double w = in.area_width;
  double ox = r.left;
  const double oy = r.top;
  double width = 0;
  double height = 0;
  if (ox >= 0 && ox + bw <= w) {
    width = bw + 1;
    height = bh + 1;
  } else {
    // Each character counted one em wide: characters a line, then lines.
    double n = 0;
    if (ox > 0) {
      n = static_cast<int>((w - ox) / f - 0.5);
      if (n < 1) n = 1;
      width = w - ox + 1;
    } else {
      // A text that starts left of the source is pulled to its left edge
      // and wraps at its box's right edge.
      n = static_cast<int>((r.right - ox) / f - 0.5);
      if (n >= 1) {
        ox = 0;
      } else {
        n = 1;
      }
      width = r.right - ox + 1;
    }
    const int m = static_cast<int>(bw / (n * f) + 1);
    height = m * bh + 1;
  }
  out.rect = {ox - cx, oy - cy, width, height};
  out.box = {static_cast<int32_t>(ox), static_cast<int32_t>(oy), static_cast<int32_t>(ox + width),
             static_cast<int32_t>(oy + height)};
  return out;
}

}  // namespace draw
