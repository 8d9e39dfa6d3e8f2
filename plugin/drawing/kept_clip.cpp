// A layer's kept clip: copying its rectangle, keeping one and carrying it
// over to a resized layer.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "plugin/drawing/draw_host.h"

namespace draw {

// Copies the part of `r` that lies inside both surfaces to the same place in `to`; an empty part
// copies nothing. Pixels are taken as 4 bytes.
void copy_pixel_rows(cairo_surface_t* from, cairo_surface_t* to, PixelRect r) {
  const int w = std::min(cairo_image_surface_get_width(from), cairo_image_surface_get_width(to));
  const int h = std::min(cairo_image_surface_get_height(from), cairo_image_surface_get_height(to));
  // The far edges are taken before x and y are raised to 0, so the part cut off is not added at
  // the other side: x -5 with width 20 gives columns 0 to 14.
  const int right = std::min(r.x + r.width, w), bottom = std::min(r.y + r.height, h);
  r.x = std::max(r.x, 0);
  r.y = std::max(r.y, 0);
  if (right <= r.x || bottom <= r.y) return;
  // Cairo has to finish pending drawing before its pixels are touched directly, and be told
  // afterwards that they changed.
  cairo_surface_flush(from);
  cairo_surface_flush(to);
  const uint8_t* src = cairo_image_surface_get_data(from);
  uint8_t* dst = cairo_image_surface_get_data(to);
  if (!src || !dst) return;
  const int src_stride = cairo_image_surface_get_stride(from);
  const int dst_stride = cairo_image_surface_get_stride(to);
  for (int row = r.y; row < bottom; ++row) {
    std::memcpy(dst + static_cast<size_t>(row) * dst_stride + static_cast<size_t>(r.x) * 4,
                src + static_cast<size_t>(row) * src_stride + static_cast<size_t>(r.x) * 4,
                static_cast<size_t>(right - r.x) * 4);
  }
  cairo_surface_mark_dirty(to);
}

// `old` and `now` must be different records, as `now` is cleared before `old` is read. The old
// repaint goes into the layer first, because make_kept_clip fills the new scratch from the layer.
bool carry_kept_clip(const KeptClip& old, bool with_repaint, cairo_surface_t* layer, KeptClip* now) {
  now->set = false;
  now->scratch = ArgbSurface();
  if (!old.set || layer == nullptr) return false;
  if (with_repaint && old.scratch.valid()) copy_pixel_rows(old.scratch.cairo(), layer, old.rect);
  return make_kept_clip(layer, old.rect, now);
}

// On failure `set` is left as it was; keep_clip and carry_kept_clip clear it beforehand.
bool make_kept_clip(cairo_surface_t* layer, PixelRect rect, KeptClip* kept) {
  const int layer_w = cairo_image_surface_get_width(layer);
  const int layer_h = cairo_image_surface_get_height(layer);
  rect.x = std::clamp(rect.x, 0, layer_w);
  rect.y = std::clamp(rect.y, 0, layer_h);
  // Limited by what is left right of x: in a layer 100 wide, x 120 becomes 100 and the width 0.
  rect.width = std::clamp(rect.width, 0, layer_w - rect.x);
  rect.height = std::clamp(rect.height, 0, layer_h - rect.y);
  kept->scratch = ArgbSurface::on_demand(layer_w, layer_h);
  if (!kept->scratch.valid()) return false;
  kept->rect = rect;
  copy_pixel_rows(layer, kept->scratch.cairo(), rect);
  kept->set = true;
  return true;
}

}  // namespace draw
