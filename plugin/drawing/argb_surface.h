// A drawing surface of 32-bit ARGB pixels, and the one place where the two
// alpha conventions meet.
//
// Alpha policy. Every buffer that crosses an interface as "32-bit ARGB"
// (annotation layers handed to the record library and to snapshots, pictures
// pasted from a recording) holds straight (non-premultiplied) alpha, one
// native-endian 0xAARRGGBB word a pixel: the colour bytes of a transparent
// pixel keep their value, so a transparent white layer converted to I420
// without its alpha still reads white. Cairo draws only on premultiplied
// pixels; a surface therefore converts when straight pixels come in
// (`load_straight`) and when they go out (`store_straight`). Opaque pixels
// are the same in both forms, and a transparent pixel comes out of a
// premultiplied surface as transparent black.
//
// Not thread-safe: a surface is used by one thread at a time.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "plugin/drawing/picture_compose.h"

namespace draw {

class ArgbSurface {
 public:
  // An empty surface (no pixels); `valid()` is false.
  ArgbSurface() = default;
  // A transparent surface of `width` x `height` pixels (both 1 to 16384);
  // `valid()` tells whether its pixels could be made.
  ArgbSurface(int width, int height);
  // The same, but its pixels take memory only where they are written or
  // read (whole pages, zero until then): a surface of a layer's size of
  // which a small part is used costs that part.
  static ArgbSurface on_demand(int width, int height);
  ArgbSurface(ArgbSurface&&) noexcept;
  ArgbSurface& operator=(ArgbSurface&&) noexcept;
  ~ArgbSurface();
  ArgbSurface(const ArgbSurface&) = delete;
  ArgbSurface& operator=(const ArgbSurface&) = delete;

  bool valid() const { return surface_ != nullptr; }
  int width() const { return width_; }
  int height() const { return height_; }
  // Bytes from one row to the next of the premultiplied pixels.
  int stride() const;
  // The premultiplied pixels (after any drawing was flushed).
  uint8_t* pixels();
  cairo_surface_t* cairo() const { return surface_; }

  // Copies `width()` x `height()` straight-alpha pixels, rows `stride` bytes
  // apart, into the surface, premultiplying them.
  void load_straight(const uint8_t* argb, int stride);
  // Writes the surface's pixels as straight alpha into `argb` (rows `stride`
  // bytes apart, `width()` x `height()` pixels).
  void store_straight(uint8_t* argb, int stride);
  // The same for the `part` of both (surface pixels, inside the surface)
  // alone; the rest of `argb` stays as it was.
  void store_straight(uint8_t* argb, int stride, const PixelRect& part);

 private:
  cairo_surface_t* surface_ = nullptr;
  int width_ = 0;
  int height_ = 0;
};

// The two conversions, one row of `count` pixels each; `from` and `to` may
// be the same row.
void premultiply_row(const uint32_t* from, uint32_t* to, size_t count);
void unpremultiply_row(const uint32_t* from, uint32_t* to, size_t count);

// A Cairo surface over caller-owned premultiplied pixels that stay the
// caller's (they must outlive the returned surface); null when Cairo
// refuses the size or stride.
cairo_surface_t* wrap_premultiplied(uint8_t* argb, int width, int height, int stride);

// Owns a cairo_t for one drawing call.
struct CairoDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using CairoContext = std::unique_ptr<cairo_t, CairoDeleter>;
CairoContext make_context(cairo_surface_t* surface);

}  // namespace draw
