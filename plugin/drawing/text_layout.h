// Where a text annotation is drawn: its own box (the fixed layout), or a
// box worked out from the measured text and the width of the source it
// lies on (the measured layout), wrapping at the source's right edge.
// Pure arithmetic, so the rules can be checked with any measure.
#pragma once

#include "avcore/include/draw_records.h"
#include "plugin/drawing/canvas.h"

namespace draw {

struct TextLayoutInput {
  GEO_Rect box;          // the text's box in source pixels
  GEO_Point centre;      // the rotation centre
  float angle = 0;
  int trans_flag = 0;    // 1: the box came in source pixels
  int font_size = 0;     // pixels
  int area_width = 0;    // the source's (or the board's) width
  bool whiteboard = false;  // the whiteboard's fixed box is one pixel larger
};

struct TextLayout {
  bool fixed = false;
  RectF rect;            // the layout box, relative to the centre
  GEO_Rect box;          // the box the text took (measured layout)
};

// Whether the fixed layout applies (no measuring needed).
bool uses_fixed_layout(const TextLayoutInput& in);

// The layout; `measured_width` and `measured_height` are the text's extent
// on one line, used by the measured layout only.
TextLayout lay_out_text(const TextLayoutInput& in, double measured_width, double measured_height);

}  // namespace draw
