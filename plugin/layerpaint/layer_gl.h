// The OpenGL pipeline of the virtual-layer render on the shared GLX surface
// (plugin/glx): one program per colour space, I420-to-RGB (0), one
// annotation layer (1) or two layers mixed (2); the Y, U, V planes
// and the two layers as textures at the size of the data; one quad drawn
// into a viewport clipped by a scissor.
//
// A layer is mostly transparent: each upload finds the tiles of it that
// hold ink (pixels other than 0, draw::InkTiles), refills only the tiles
// that hold ink now or held it before, and a layer draw is kept to the
// window pixels that can read the ink of its tiles (none at all for an
// empty layer), each blended once. Elsewhere a transparent layer leaves the
// video as it is, so the window shows the same pixels.
//
// Layers arrive as Cairo's premultiplied ARGB32 (bytes blue, green, red,
// alpha): they are uploaded unchanged and the shader swaps the bytes back
// and divides out the alpha, so that the blending (source alpha, one minus
// source alpha) lays them over the video by their alpha.
//
// Threads: `create` on the creating thread; everything else on the render
// thread, which alone has the context current.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/drawing/argb_surface.h"
#include "plugin/drawing/ink_tiles.h"
#include "plugin/glx/glx_surface.h"
#include "plugin/layerpaint/composition.h"

namespace layerpaint {

enum ColorSpace : int { kYuv = 0, kBgra = 1, kMix = 2, kNone = -1 };
constexpr int kSpaces = 3;  // the colour spaces that draw

class LayerGl {
 public:
  using WindowState = glx::GlxSurface::WindowState;

  // The context on X window `window`; null on failure (logged).
  static std::unique_ptr<LayerGl> create(uint64_t window);
  ~LayerGl();

  // Makes the context current; false on failure (the caller retries).
  bool make_current() { return surface_->make_current(); }
  bool is_current() const { return surface_->is_current(); }
  // Builds the three programs and the five textures, enables blending and the
  // scissor test; false on failure (logged). Context current.
  bool init_gl();
  // Deletes the GL objects and leaves no context current.
  void release_gl();

  WindowState poll_window() { return surface_->poll_window(); }
  plat::WakeSignal::Woken wait_for_work(plat::WakeSignal& wake, int timeout_ms) {
    return surface_->wait_for_work(wake, timeout_ms);
  }
  bool begin_frame() { return surface_->begin_frame(); }
  void present() { surface_->present(); }

  // Whole-window viewport and scissor, then a clear to the colour.
  void clear_window(int width, int height, float r, float g, float b, float a);
  void clear(float r, float g, float b, float a);
  void set_view(const EntryView& view);

  // An I420 picture of `width` x `height` into the Y, U, V textures.
  void upload_i420(const uint8_t* i420, int width, int height);
  // A `width` x `height` part at (`x`, `y`) of a layer whose rows are
  // `stride` bytes apart into the DOWN (0) or UP (1) texture (the whole
  // texture); only its tiles that hold ink and those that held it before
  // are copied.
  void upload_layer(int which, const uint8_t* pixels, int stride, int x, int y, int width,
                    int height);
  // Draws the quad with the colour space's program (kNone draws nothing),
  // the layer spaces only over their layers' ink (see above).
  void draw(ColorSpace space);

 private:
  LayerGl() = default;
  std::unique_ptr<glx::GlxSurface> surface_;
  unsigned programs_[kSpaces] = {0, 0, 0};  // by colour space
  ColorSpace in_use_ = kNone;               // the program in use
  unsigned textures_[5] = {0, 0, 0, 0, 0};  // Y, U, V, DwnRGB, UpRGB
  int sizes_[5][2] = {};  // each texture's image size, to re-specify only on change
  draw::InkTiles ink_[2];   // the tiles of the DOWN and UP textures that hold ink
  EntryView view_;          // the last set_view
  // Binds texture `i` to its unit and loads `width` x `height` pixels into it.
  void load(int i, unsigned format, int width, int height, const void* pixels);
};

}  // namespace layerpaint
