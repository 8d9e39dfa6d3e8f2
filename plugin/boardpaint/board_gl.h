// The OpenGL pipeline of the whiteboard render on the shared GLX surface
// (plugin/glx): one program that mixes the two layers of the top source
// (the up layer over the down layer by its alpha), two textures, one quad.
//
// Layers are Cairo's premultiplied ARGB32 (bytes blue, green, red, alpha):
// uploaded unchanged; the shader swaps the bytes back and divides out the
// alpha.
//
// Threads: `create` on the creating thread; everything else on the render
// thread, which alone has the context current.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/glx/glx_surface.h"

namespace boardpaint {

class BoardGl {
 public:
  using WindowState = glx::GlxSurface::WindowState;

  // The context on X window `window`; null on failure (logged).
  static std::unique_ptr<BoardGl> create(uint64_t window);
  ~BoardGl();

  bool make_current() { return surface_->make_current(); }
  bool is_current() const { return surface_->is_current(); }
  // Builds the program and the two textures, enables blending and the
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

  // Viewport and scissor (origin bottom-left), then a clear to the colour.
  void clear_view(int x, int y, int width, int height, float r, float g, float b, float a);
  // A viewport alone (the scissor stays).
  void viewport(int x, int y, int width, int height);
  // A premultiplied layer of `width` x `height`, rows `stride` bytes apart,
  // into the DOWN (0) or UP (1) texture.
  void upload_layer(int which, const uint8_t* pixels, int stride, int width, int height);
  // The two layers mixed on the quad.
  void draw();

 private:
  BoardGl() = default;
  std::unique_ptr<glx::GlxSurface> surface_;
  unsigned program_ = 0;
  unsigned textures_[2] = {0, 0};
  int sizes_[2][2] = {};
};

}  // namespace boardpaint
