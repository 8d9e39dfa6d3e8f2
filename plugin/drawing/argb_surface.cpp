/*
 * Keeps pixels in the premultiplied form Cairo draws on and converts them row by row where
 * straight-alpha buffers come in or go out. A surface's memory comes either from Cairo or from an
 * anonymous mapping that a Cairo callback unmaps; after creation both kinds are read, moved and
 * destroyed alike through `surface_`. When a size is refused or Cairo reports a failure, the
 * object stays empty, with a null `surface_` and zero sides, and the pixel methods then do nothing
 * or return null. Access to the pixel memory starts with a Cairo flush, and loading ends by
 * marking the surface dirty.
 */
#include "plugin/drawing/argb_surface.h"

#include <sys/mman.h>

#include <cstring>
#include <utility>

namespace draw {

namespace {

// At 4 bytes a pixel, the largest surface takes 16384 * 4 * 16384 bytes, which is 1 GiB.
constexpr int kMaxSide = 16384;

inline uint32_t premultiply(uint32_t p) {
  const uint32_t a = p >> 24;
  if (a == 255) return p;
  if (a == 0) return 0;
  // Adding 127 rounds to nearest: c = 200 with a = 128 gives 25727 / 255 = 100. The result cannot
  // exceed `a`, as premultiplied colour requires.
  auto scale = [a](uint32_t c) { return (c * a + 127) / 255; };
  return (a << 24) | (scale((p >> 16) & 0xff) << 16) | (scale((p >> 8) & 0xff) << 8) |
         scale(p & 0xff);
}

inline uint32_t unpremultiply(uint32_t p) {
  const uint32_t a = p >> 24;
  // Alpha 0 must leave here, because the scaling below divides by it.
  if (a == 255 || a == 0) return p;
  auto scale = [a](uint32_t c) {
    // The round trip can lose a step: 100 with a = 128 gives 25564 / 128 = 199, where the straight
    // value was 200. The cap matters when a colour byte is larger than alpha, since a result over
    // 255 would spill into the neighbouring channel.
    const uint32_t v = (c * 255 + a / 2) / a;
    return v > 255 ? 255u : v;
  };
  return (a << 24) | (scale((p >> 16) & 0xff) << 16) | (scale((p >> 8) & 0xff) << 8) |
         scale(p & 0xff);
}

}  // namespace

void premultiply_row(const uint32_t* from, uint32_t* to, size_t count) {
  for (size_t i = 0; i < count; ++i) to[i] = premultiply(from[i]);
}

void unpremultiply_row(const uint32_t* from, uint32_t* to, size_t count) {
  for (size_t i = 0; i < count; ++i) to[i] = unpremultiply(from[i]);
}

ArgbSurface::ArgbSurface(int width, int height) {
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return;
  }
  surface_ = s;
  width_ = width;
  height_ = height;
}

ArgbSurface ArgbSurface::on_demand(int width, int height) {
  ArgbSurface out;
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return out;
  // Cairo accepts caller-made memory only with a stride it finds suitable, so the stride is asked
  // for and not computed here.
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
  const size_t bytes = static_cast<size_t>(stride) * static_cast<size_t>(height);
  // Anonymous pages read as zero (transparent) and are given memory only
  // when touched; they go back to the system with the surface.
  void* pixels = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (pixels == MAP_FAILED) return out;
  cairo_surface_t* s =
      cairo_image_surface_create_for_data(static_cast<uint8_t*>(pixels), CAIRO_FORMAT_ARGB32, width, height, stride);
  // Cairo tells user data apart by the key's address, so the key is static and outlives every
  // surface that carries it.
  static const cairo_user_data_key_t kMapping{};
  struct Mapping {
    void* pixels;
    size_t bytes;
  };
  auto* mapping = new Mapping{pixels, bytes};
  // Once attached, the callback owns the mapping and runs when the last reference to the surface
  // goes. If attaching fails it will not run, so the branch below releases everything by hand, the
  // surface before the pages it points to.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_set_user_data(s, &kMapping, mapping, [](void* m) {
        auto* map = static_cast<Mapping*>(m);
        munmap(map->pixels, map->bytes);
        delete map;
      }) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    munmap(pixels, bytes);
    delete mapping;
    return out;
  }
  out.surface_ = s;
  out.width_ = width;
  out.height_ = height;
  return out;
}

ArgbSurface::ArgbSurface(ArgbSurface&& other) noexcept
    : surface_(std::exchange(other.surface_, nullptr)),
      width_(std::exchange(other.width_, 0)),
      height_(std::exchange(other.height_, 0)) {}

ArgbSurface& ArgbSurface::operator=(ArgbSurface&& other) noexcept {
  // Without this test, assigning a surface to itself would destroy the pixels it is meant to keep.
  if (this != &other) {
    if (surface_) cairo_surface_destroy(surface_);
    surface_ = std::exchange(other.surface_, nullptr);
    width_ = std::exchange(other.width_, 0);
    height_ = std::exchange(other.height_, 0);
  }
  return *this;
}

ArgbSurface::~ArgbSurface() {
  if (surface_) cairo_surface_destroy(surface_);
}

int ArgbSurface::stride() const { return surface_ ? cairo_image_surface_get_stride(surface_) : 0; }

uint8_t* ArgbSurface::pixels() {
  if (!surface_) return nullptr;
  cairo_surface_flush(surface_);
  return cairo_image_surface_get_data(surface_);
}

void ArgbSurface::load_straight(const uint8_t* argb, int stride) {
  if (!surface_ || !argb) return;
  cairo_surface_flush(surface_);
  uint8_t* dst = cairo_image_surface_get_data(surface_);
  // The parameter `stride` belongs to the caller's buffer and hides the method, hence `this->`.
  const int dst_stride = this->stride();
  for (int y = 0; y < height_; ++y) {
    premultiply_row(reinterpret_cast<const uint32_t*>(argb + static_cast<size_t>(y) * stride),
                    reinterpret_cast<uint32_t*>(dst + static_cast<size_t>(y) * dst_stride),
                    static_cast<size_t>(width_));
  }
  // Tells Cairo that the pixels changed behind its back, so that it drops anything it cached from
  // them.
  cairo_surface_mark_dirty(surface_);
}

void ArgbSurface::store_straight(uint8_t* argb, int stride) {
  store_straight(argb, stride, PixelRect{0, 0, width_, height_});
}

void ArgbSurface::store_straight(uint8_t* argb, int stride, const PixelRect& part) {
  if (!surface_ || !argb) return;
  const uint8_t* src = pixels();
  const int src_stride = this->stride();
  // `argb` points at pixel (0, 0) of the full-size buffer, not at the corner of `part`: both sides
  // use the same coordinates. Nothing is clipped here, so a part reaching outside the surface
  // would run past the pixels.
  for (int y = part.y; y < part.y + part.height; ++y) {
    unpremultiply_row(reinterpret_cast<const uint32_t*>(src + static_cast<size_t>(y) * src_stride) + part.x,
                      reinterpret_cast<uint32_t*>(argb + static_cast<size_t>(y) * stride) + part.x,
                      static_cast<size_t>(part.width));
  }
}

cairo_surface_t* wrap_premultiplied(uint8_t* argb, int width, int height, int stride) {
  if (!argb || width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return nullptr;
  if (stride < cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width)) return nullptr;
  cairo_surface_t* s =
      cairo_image_surface_create_for_data(argb, CAIRO_FORMAT_ARGB32, width, height, stride);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    // Cairo reports failure through an error surface, not a null pointer; it is released here and
    // turned into null.
    cairo_surface_destroy(s);
    return nullptr;
  }
  return s;
}

CairoContext make_context(cairo_surface_t* surface) {
  cairo_t* cr = cairo_create(surface);
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
    cairo_destroy(cr);
    return nullptr;
  }
  return CairoContext(cr);
}

}  // namespace draw
