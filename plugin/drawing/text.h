// Text on a canvas through Pango: the four annotation font families, the
// four styles, sizes in pixels, measuring and drawing into a layout box.
//
// Families are asked for by their own names first; where the system has no
// such font, fontconfig's CJK-capable families stand in ("Noto Sans CJK SC",
// then "Droid Sans Fallback", then "DejaVu Sans"), so Chinese annotations
// show their glyphs whatever the machine has. Text is UTF-8; a text that
// arrives in the 8-bit code page of recordings is converted before it gets
// here. Thread-safe (no shared state).
#pragma once

#include <string>

#include "plugin/drawing/canvas.h"

namespace draw {

enum class FontStyle { kRegular, kBold, kItalic, kUnderline };

struct Font {
  std::string family;  // e.g. "宋体"
  FontStyle style = FontStyle::kRegular;
  double size = 12;  // em size in pixels
};

// The extent of `utf8` laid out on one line per line break, no width limit.
// false when Pango cannot lay it out.
bool measure_text(const Canvas& canvas, const Font& font, const std::string& utf8, double* width,
                  double* height);

// Draws `utf8` left-aligned into `box` (world units): lines wrap at the
// box's width and whatever falls outside the box is cut off.
Status draw_text(Canvas& canvas, const Font& font, const std::string& utf8, uint32_t argb,
                 RectF box);

}  // namespace draw
