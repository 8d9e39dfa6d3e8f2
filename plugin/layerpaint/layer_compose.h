// Drawing one source's layer into another surface, for the flattening of
// all layers into the canvas and for the source-geometry command. Pure
// functions over Cairo surfaces; thread-safe for distinct surfaces.
#pragma once

#include <cairo.h>

#include "avcore/include/zr_media_render.h"
#include "plugin/drawing/picture_compose.h"

namespace layerpaint {

// The part of a source that is shown: its clip (right and bottom 0 meaning
// the source's edge), clamped to the source's size.
draw::PixelRect clip_rect(const VirtualLayerInfo& item);

// Draws `from` of `source` scaled into `to` of `target` with operator `op`
// (SOURCE replaces what is inside `to`, OVER blends), bilinear, edges
// repeated. `from` is clamped to the source. Empty rectangles draw nothing
// and succeed; false when Cairo reports an error.
bool compose(cairo_surface_t* target, cairo_surface_t* source, draw::PixelRect from,
             draw::PixelRect to, cairo_operator_t op);

}  // namespace layerpaint
