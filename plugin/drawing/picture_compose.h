// Pictures between I420 and ARGB, and one surface drawn scaled onto another:
// the pieces with which a render's picture and its annotation layers become
// one picture. Thread-safe (no shared state).
#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>

namespace draw {

struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Bytes of an I420 picture: the Y plane, then U and V planes of
// ceil(width / 2) x ceil(height / 2) each (width x height x 3/2 when both
// are even). 0 for a size below 1.
size_t i420_size(int width, int height);

// I420 (layout above) to opaque ARGB rows `stride` bytes apart, and back
// (the alpha byte is not read). false for sizes below 1 or a short stride.
bool i420_to_argb(const uint8_t* i420, int width, int height, uint8_t* argb, int stride);
bool argb_to_i420(const uint8_t* argb, int stride, int width, int height, uint8_t* i420);

// Draws the `from` part of `source` (premultiplied) scaled into the `to`
// rectangle of `target`, blended over what is there, with bilinear
// filtering and edge pixels repeated (no fade at the borders). Empty
// rectangles draw nothing. false when Cairo reports an error.
bool draw_scaled(cairo_surface_t* target, cairo_surface_t* source, PixelRect from, PixelRect to);

}  // namespace draw
