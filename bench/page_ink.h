// The annotation ink the document benchmarks draw on a 1920 x 1080 layer:
// hand-written strokes and a half-transparent box in the middle of the page,
// and with `around_page` a frame along the page's edges as well (the case
// where ink spans the whole layer).
#pragma once

#include <cairo.h>

#include "plugin/drawing/argb_surface.h"

namespace bench {

inline void draw_page_ink(draw::ArgbSurface& layer, bool around_page) {
  draw::CairoContext cr = draw::make_context(layer.cairo());
  cairo_set_source_rgba(cr.get(), 0.9, 0.1, 0.1, 1);
  cairo_set_line_width(cr.get(), 6);
  for (int k = 0; k < 5; ++k) {  // hand-written strokes
    cairo_move_to(cr.get(), 500, 420 + 40 * k);
    cairo_curve_to(cr.get(), 700, 380 + 40 * k, 1000, 470 + 40 * k, 1400, 430 + 40 * k);
  }
  cairo_stroke(cr.get());
  cairo_set_source_rgba(cr.get(), 0.1, 0.3, 0.9, 0.5);
  cairo_rectangle(cr.get(), 600, 350, 500, 300);
  cairo_fill(cr.get());
  if (around_page) {
    cairo_set_source_rgba(cr.get(), 0.1, 0.6, 0.1, 1);
    cairo_rectangle(cr.get(), 4, 4, layer.width() - 8, layer.height() - 8);
    cairo_stroke(cr.get());
  }
  cairo_surface_flush(layer.cairo());
}

}  // namespace bench
