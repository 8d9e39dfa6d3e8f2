/*
 * Works out where the sources of a layered picture land, as integer and float arithmetic without
 * any GL call. Two coordinate systems meet here: item positions and fit rectangles count rows from
 * the top, while GlRect counts from the window's bottom, so entry_view and texels_in_window flip
 * y. The viewport and scissor that entry_view yields have the form texels_in_window takes to turn
 * a changed part of a texture into window pixels, and disjoint_cover reduces a list of such
 * rectangles to ones that can be blended once each. Nothing is remembered between calls; pass_kind
 * keeps its progress in the caller's two variables.
 */
#include "plugin/layerpaint/composition.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace layerpaint {

void effective_size(const VirtualLayerInfo& item, int* width, int* height) {
  if (item.clipLeft != 0 || item.clipTop != 0 || item.clipRight != 0 || item.clipBottom != 0) {
    // Reckoned wide: clip values of any 32-bit size make no overflow.
    *width = int(std::clamp<int64_t>(int64_t(item.clipRight) - item.clipLeft, INT16_MIN, INT16_MAX));
    *height = int(std::clamp<int64_t>(int64_t(item.clipBottom) - item.clipTop, INT16_MIN, INT16_MAX));
  } else {
    *width = item.srcW;
    *height = item.srcH;
  }
}

// The result is even or 0: 721.9 gives 720, while 1.9 truncates to 1 and gives 0. The comparison
// is written negated so that a NaN, which compares false with everything, also ends as 0 and never
// reaches the cast.
int even_down(float value) {
  // Far beyond any picture: a tiny stretch must not overflow the integer.
  if (!(value < 1e8f)) return 0;
  int v = static_cast<int>(value);
  return v > 1 ? (v & ~1) : 0;
}

Fit fit_item(const VirtualLayerInfo& item, int x, int y, int dst_w, int dst_h, int aspx, int aspy) {
  int ew = 0, eh = 0;
  effective_size(item, &ew, &eh);
  Fit fit;
  if (dst_w > 0 && dst_h > 0) {
    const float sy = static_cast<float>(eh) / static_cast<float>(dst_h);
    // Each scale is source pixels per destination pixel, so the larger one shrinks the picture
    // more. 1280x720 into 640x480 gives sx 2 and sy 1.5: the fit takes 2 and shows 640x360, the
    // fill takes 1.5 and shows 852x480, wider than the destination.
    const float sx = static_cast<float>(ew) / static_cast<float>(dst_w);
    // The canvas is cut in fill mode (the smaller scale) and fitted in every
    // other mode; the draw of stretch and ratio modes differs from the fit,
    // but points still need a mapping there.
    const bool fill = item.fmt == kFmtI420 && aspx == -2 && aspy == -2;
    fit.stretch = fill ? std::min(sx, sy) : std::max(sx, sy);
  }
  // The stretch stays 0 for an empty destination or an empty source, and the test keeps it from
  // being a divisor.
  const int fw = fit.stretch > 0 ? even_down(static_cast<float>(ew) / fit.stretch) : 0;
  const int fh = fit.stretch > 0 ? even_down(static_cast<float>(eh) / fit.stretch) : 0;
  // Centres the picture. The 640x360 fit above gets top (480 - 360) / 2 = 60, and the 852 wide
  // fill gets left -106, so a filled rectangle may begin outside its destination.
  fit.rect.left = (dst_w - fw) / 2 + x;
  fit.rect.top = (dst_h - fh) / 2 + y;
  fit.rect.right = fit.rect.left + fw;
  fit.rect.bottom = fit.rect.top + fh;
  return fit;
}

bool item_valid(const VirtualLayerInfo& item) {
  return item.sourceid >= 0 && item.srcW >= 0 && item.srcW <= kMaxSourceWidth && item.srcH >= 0 &&
         item.srcH <= kMaxSourceHeight && (item.fmt == kFmtI420 || item.fmt == kFmtRgba);
}

int large_source_id(const VirtualLayerInfo* items, int count) {
  int found = 0, id = -1;
  // Starts at 1, so item 0 never counts, whatever its destination.
  for (int i = 1; i < count; ++i) {
    if (items[i].dstW != 0 && items[i].dstH != 0) {
      ++found;
      id = items[i].sourceid;
    }
  }
  return found == 1 ? id : -1;
}

VirtualLayerInfo adapted_item(const VirtualLayerInfo& old_item, const VirtualLayerInfo& new_item) {
  VirtualLayerInfo t = new_item;
  // Width and height grow separately: 1280x720 changing to 800x900 gives 1280x900. Since the width
  // shrank, the clip's right and bottom become 800 and 900, which hides the columns the new
  // picture no longer covers.
  t.srcW = std::max(old_item.srcW, new_item.srcW);
  t.srcH = std::max(old_item.srcH, new_item.srcH);
  t.clipLeft = old_item.clipLeft;
  t.clipTop = old_item.clipTop;
  if (new_item.srcW < old_item.srcW || new_item.srcH < old_item.srcH) {
    t.clipRight = new_item.srcW;
    t.clipBottom = new_item.srcH;
  } else {
    t.clipRight = 0;
    t.clipBottom = 0;
  }
  return t;
}

EntryView entry_view(bool canvas, const VirtualLayerInfo& item, int w, int h, int cw, int ch,
                     int aspx, int aspy) {
  EntryView v;
  const GlRect whole{0, 0, w, h};
  v.viewport = v.scissor = whole;
  if (cw <= 0 || ch <= 0 || w <= 0 || h <= 0) return v;
  // Compares the aspects w/h and cw/ch by cross-multiplying, which avoids rounding; 64 bits hold
  // the products of any two int sizes. wide > tall means the window is wider in shape than the
  // canvas.
  const long long wide = static_cast<long long>(w) * ch, tall = static_cast<long long>(h) * cw;
  if (aspx == -1 && aspy == -1) return v;
  if (aspx == -2 && aspy == -2) {
    int vw = w, vh = h;
    // Fill scales by the side that needs the larger factor and lets the other run over. A
    // 1920x1080 window over a 1024x768 canvas gives a canvas viewport of 1920x1440 at y -180; the
    // scissor stays the whole window.
    if (wide > tall) {
      vw = canvas ? w : item.dstW * w / cw;
      vh = canvas ? ch * w / cw : item.dstH * w / cw;
    } else if (wide < tall) {
      vh = canvas ? h : item.dstH * h / ch;
      vw = canvas ? cw * h / ch : item.dstW * h / ch;
    } else if (!canvas) {
      vw = item.dstW * w / cw;
      vh = item.dstH * h / ch;
    }
    v.viewport = {(w - vw) / 2, (h - vh) / 2, vw, vh};
    return v;
  }
  if (aspx >= 1 && aspy >= 1) {
    // The largest centred box of the ratio: 4:3 in a 1000x1000 window has hx 4000 and wy 3000, so
    // the height is cut to 750 and y is 125. Equal products leave the whole window.
    const long long hx = static_cast<long long>(h) * aspx, wy = static_cast<long long>(w) * aspy;
    if (hx < wy) {
      const int bw = static_cast<int>(hx / aspy);
      v.viewport = {(w - bw) / 2, 0, bw, h};
    } else if (wy < hx) {
      const int bh = static_cast<int>(wy / aspx);
      v.viewport = {0, (h - bh) / 2, w, bh};
    }
    return v;
  }
  // Fit.
  if (canvas) {
    if (wide > tall) {
      const int vw = cw * h / ch;
      v.viewport = v.scissor = {(w - vw) / 2, 0, vw, h};
    } else if (wide < tall) {
      const int vh = ch * w / cw;
      v.viewport = v.scissor = {0, (h - vh) / 2, w, vh};
    }
    return v;
  }
  // Both sides are divisors below, so an entry without a destination leaves here with the whole
  // window.
  if (item.dstW <= 0 || item.dstH <= 0) return v;
  if (wide >= tall) {
    const int h2 = item.dstH * h / ch;
    const int w2 = item.dstW * h2 / item.dstH;
    // The source sits in the canvas, which is centred in the window.
    const int x0 = (w - cw * h / ch) / 2;
    const int ox = item.xPos * h2 / item.dstH, oy = item.yPos * h2 / item.dstH;
    const int vh = item.srcH * h / ch;
    // The viewport scales the whole source, the scissor keeps only the destination's size, and
    // both share their top left corner. With a 1920x1080 window, a 1024x768 canvas and a 640x480
    // source shown as 512x384 at (100, 50), x0 is 240, the viewport {380, 335, 900, 675} and the
    // scissor {380, 470, 720, 540}; both tops are at 1010.
    v.viewport = {x0 + ox, h - vh - oy, item.srcW * h / ch, vh};
    v.scissor = {x0 + ox, h - h2 - oy, w2, h2};
  } else {
    const int w2 = item.dstW * w / cw;
    const int h2 = item.dstH * w2 / item.dstW;
    const int y0 = (h - ch * w / cw) / 2;
    const int ox = item.xPos * w2 / item.dstW, oy = item.yPos * w2 / item.dstW;
    const int vh = item.srcH * w / cw;
    v.viewport = {ox, h - vh - y0 - oy, item.srcW * w / cw, vh};
    v.scissor = {ox, h - h2 - y0 - oy, w2, h2};
  }
  return v;
}

bool window_drawable(const WindowView& w) {
  return w.width > 0 && w.height > 0 && w.visible &&
         (!w.has_parent || (w.parent_width > 0 && w.parent_height > 0));
}

PassKind pass_kind(int flush_type, bool* force_repaint, int* forced_passes) {
  // New data returns before the counters are touched, so a forced repaint under way is neither
  // shortened nor ended by it.
  if (flush_type != 0) return PassKind::kDraw;
  if (!*force_repaint) return PassKind::kIdle;
  if (++*forced_passes < 3) return PassKind::kDraw;
  *force_repaint = false;
  *forced_passes = 0;
  return PassKind::kComposeOnly;
}

GlRect texels_in_window(const GlRect& viewport, const GlRect& scissor, int texture_width, int texture_height,
                        int x, int y, int width, int height) {
  if (width <= 0 || height <= 0 || texture_width <= 0 || texture_height <= 0) return GlRect{};
  const double sx = double(viewport.width) / texture_width, sy = double(viewport.height) / texture_height;
  // A fragment reads the two texels on each side of its centre's place in
  // the texture: one texel more on each side, then a pixel for rounding.
  const int left = int(std::floor(viewport.x + (x - 1) * sx)) - 1;
  // A 5x5 part at (10, 10) of a 100x50 texture over a 200x100 viewport at the origin spans x 17 to
  // 33 and, counted from the bottom, y 67 to 83.
  const int right = int(std::ceil(viewport.x + (x + width + 1) * sx)) + 1;
  const int top = viewport.y + viewport.height;  // texture row 0
  const int bottom_edge = int(std::floor(top - (y + height + 1) * sy)) - 1;
  const int top_edge = int(std::ceil(top - (y - 1) * sy)) + 1;
  const int x0 = std::max(left, scissor.x), x1 = std::min(right, scissor.x + scissor.width);
  const int y0 = std::max(bottom_edge, scissor.y), y1 = std::min(top_edge, scissor.y + scissor.height);
  if (x1 <= x0 || y1 <= y0) return GlRect{};
  return GlRect{x0, y0, x1 - x0, y1 - y0};
}

namespace {

bool overlaps(const GlRect& a, const GlRect& b) {
  // Strict comparisons: rectangles that only share an edge do not overlap, so neighbours are not
  // cut.
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// The parts of `r` outside `cut` (which overlaps it): the bands below and
// above it, then the parts left and right of it between them.
void subtract(const GlRect& r, const GlRect& cut, std::vector<GlRect>* out) {
  const int y0 = std::max(r.y, cut.y), y1 = std::min(r.y + r.height, cut.y + cut.height);
  if (r.y < y0) out->push_back(GlRect{r.x, r.y, r.width, y0 - r.y});
  if (y1 < r.y + r.height) out->push_back(GlRect{r.x, y1, r.width, r.y + r.height - y1});
  if (r.x < cut.x) out->push_back(GlRect{r.x, y0, cut.x - r.x, y1 - y0});
  if (cut.x + cut.width < r.x + r.width)
    out->push_back(GlRect{cut.x + cut.width, y0, r.x + r.width - cut.x - cut.width, y1 - y0});
}

}  // namespace

std::vector<GlRect> disjoint_cover(const std::vector<GlRect>& rects, size_t most) {
  std::vector<GlRect> out, pieces, rest;
  for (const GlRect& r : rects) {
    if (r.width <= 0 || r.height <= 0) continue;
    // What of `r` no rectangle taken so far covers.
    pieces.assign(1, r);
    // Cuts the pieces by each rectangle already in `out`, which keeps `out` free of overlaps.
    // After {0, 0, 10, 10}, the rectangle {5, 5, 10, 10} leaves {5, 10, 10, 5} and {10, 5, 5, 5}.
    for (size_t k = 0; k < out.size() && !pieces.empty(); ++k) {
      rest.clear();
      for (const GlRect& p : pieces) {
        if (overlaps(p, out[k])) {
          subtract(p, out[k], &rest);
        } else {
          rest.push_back(p);
        }
      }
      pieces.swap(rest);
    }
    out.insert(out.end(), pieces.begin(), pieces.end());
    // `out` only grows, so once over the limit the exact cover is lost and the rest need not be
    // cut.
    if (out.size() > most) break;
  }
  if (out.size() <= most) return out;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool first = true;
  // Goes over the input again, not `out`, because the loop above may have stopped before the last
  // rectangles. The pair above with `most` 2 ends as {0, 0, 15, 15}.
  for (const GlRect& r : rects) {
    if (r.width <= 0 || r.height <= 0) continue;
    x0 = first ? r.x : std::min(x0, r.x);
    y0 = first ? r.y : std::min(y0, r.y);
    x1 = first ? r.x + r.width : std::max(x1, r.x + r.width);
    y1 = first ? r.y + r.height : std::max(y1, r.y + r.height);
    first = false;
  }
  return {GlRect{x0, y0, x1 - x0, y1 - y0}};
}

}  // namespace layerpaint
