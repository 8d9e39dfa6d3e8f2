/*
 * Converts pictures between I420 and ARGB through libyuv and draws one Cairo surface scaled onto
 * another through Canvas. Both conversions take their plane addresses from planes_of, which must
 * agree with i420_size, as callers size their buffers by it.
 */
#include "plugin/drawing/picture_compose.h"

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>

#include "plugin/drawing/canvas.h"

namespace draw {

namespace {

struct Planes {
  const uint8_t* y;
  const uint8_t* u;
  const uint8_t* v;
  int chroma_stride;
};

// Chroma sides round up for odd sizes: 5 x 3 has 15 luma bytes and planes of 3 x 2, so U starts at
// 15, V at 21, and i420_size gives 27.
Planes planes_of(const uint8_t* i420, int width, int height) {
  const int cw = (width + 1) / 2;
  const int ch = (height + 1) / 2;
  const size_t luma = static_cast<size_t>(width) * height;
  return {i420, i420 + luma, i420 + luma + static_cast<size_t>(cw) * ch, cw};
}

}  // namespace

size_t i420_size(int width, int height) {
  if (width < 1 || height < 1) return 0;
  const size_t cw = static_cast<size_t>(width + 1) / 2;
  const size_t ch = static_cast<size_t>(height + 1) / 2;
  return static_cast<size_t>(width) * height + 2 * cw * ch;
}

bool i420_to_argb(const uint8_t* i420, int width, int height, uint8_t* argb, int stride) {
  if (!i420 || !argb || width < 1 || height < 1 || stride < width * 4) return false;
  const Planes p = planes_of(i420, width, height);
  return libyuv::I420ToARGB(p.y, width, p.u, p.chroma_stride, p.v, p.chroma_stride, argb, stride,
                            width, height) == 0;
}

bool argb_to_i420(const uint8_t* argb, int stride, int width, int height, uint8_t* i420) {
  if (!i420 || !argb || width < 1 || height < 1 || stride < width * 4) return false;
  const Planes p = planes_of(i420, width, height);
  // Planes holds const pointers for both directions; here they point into the writable `i420`
  // argument, so the casts are sound.
  return libyuv::ARGBToI420(argb, stride, const_cast<uint8_t*>(p.y), width,
                            const_cast<uint8_t*>(p.u), p.chroma_stride, const_cast<uint8_t*>(p.v),
                            p.chroma_stride, width, height) == 0;
}

bool draw_scaled(cairo_surface_t* target, cairo_surface_t* source, PixelRect from, PixelRect to) {
  if (!target || !source) return false;
  // An empty rectangle counts as success and is settled before a canvas is made on the target.
  if (from.width <= 0 || from.height <= 0 || to.width <= 0 || to.height <= 0) return true;
  Canvas canvas(target);
  const RectF into{static_cast<double>(to.x), static_cast<double>(to.y),
                   static_cast<double>(to.width), static_cast<double>(to.height)};
  return canvas.valid() && canvas.draw_image(source, from, into) == kOk;
}

}  // namespace draw
