/*
 * Cuts an item's clip to its source and paints a part of one Cairo surface, scaled, into a
 * rectangle of another.
 */
#include "plugin/layerpaint/layer_compose.h"

#include <algorithm>

namespace layerpaint {

draw::PixelRect clip_rect(const VirtualLayerInfo& item) {
  // Every edge is first brought within the source, so that no value of the
  // item (any 32-bit clip) makes a rectangle outside it or overflows.
  const int w = std::max<int>(item.srcW, 0), h = std::max<int>(item.srcH, 0);
  draw::PixelRect r;
  r.x = std::clamp(item.clipLeft, 0, w);
  r.y = std::clamp(item.clipTop, 0, h);
  // Clamping from r.x, not 0, keeps the bounds in order and the width from going negative: clip
  // 700 to 100 in a 640 wide source gives x 640 and width 0.
  const int right = item.clipRight != 0 ? std::clamp(item.clipRight, r.x, w) : w;
  const int bottom = item.clipBottom != 0 ? std::clamp(item.clipBottom, r.y, h) : h;
  r.width = std::max(0, right - r.x);
  r.height = std::max(0, bottom - r.y);
  return r;
}

bool compose(cairo_surface_t* target, cairo_surface_t* source, draw::PixelRect from,
             draw::PixelRect to, cairo_operator_t op) {
  if (target == nullptr || source == nullptr) return false;
  const int sw = cairo_image_surface_get_width(source), sh = cairo_image_surface_get_height(source);
  const int x0 = std::clamp(from.x, 0, sw), y0 = std::clamp(from.y, 0, sh);
  const int x1 = std::clamp(from.x + from.width, 0, sw), y1 = std::clamp(from.y + from.height, 0, sh);
  if (x1 <= x0 || y1 <= y0 || to.width <= 0 || to.height <= 0) return true;
  cairo_surface_flush(source);
  cairo_t* cr = cairo_create(target);
  cairo_rectangle(cr, to.x, to.y, to.width, to.height);
  cairo_clip(cr);
  cairo_translate(cr, to.x, to.y);
  // Divides by the clamped size, so a `from` reaching past the source still fills all of `to` with
  // what remains. The clip was set before the scaling, in target pixels.
  cairo_scale(cr, double(to.width) / (x1 - x0), double(to.height) / (y1 - y0));
  cairo_set_source_surface(cr, source, -x0, -y0);
  // Without the padding, bilinear samples at the surface's edge would mix in transparent pixels
  // and fade the border.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
  cairo_set_operator(cr, op);
  cairo_paint(cr);
  const bool ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  cairo_surface_mark_dirty(target);
  return ok;
}

}  // namespace layerpaint
