// The OpenGL drawing of the video render on the shared GLX surface
// (plugin/glx): the I420-to-RGB shader program with its mirror uniform, the
// three plane textures, and one picture drawn into a viewport.
//
// Threads: as the GLX surface: `create` or `open` on the creating thread,
// then one drawing thread at a time (`set_up` included).
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/glx/glx_surface.h"
#include "plugin/winrender/i420_picture.h"
#include "plugin/winrender/viewport.h"

namespace winrender {

class VideoGl {
 public:
  using WindowState = glx::GlxSurface::WindowState;

  // OpenGL on X window `window`; null on failure (logged). `mirror_off` is
  // the shader's `mirror` uniform (1 draws unmirrored).
  static std::unique_ptr<VideoGl> create(uint64_t window, int mirror_off);
  // The same in the surface's two steps (glx_surface.h): `open` on the
  // creating thread, `set_up` once on the drawing thread before it draws.
  static std::unique_ptr<VideoGl> open(uint64_t window, int mirror_off);
  bool set_up();

  bool make_current() { return surface_->make_current(); }
  void done_current() { surface_->done_current(); }
  WindowState poll_window() { return surface_->poll_window(); }
  // Sleeps until X events, a signal of `wake` or `timeout_ms` (negative: no
  // limit); after `set_up`.
  plat::WakeSignal::Woken wait_for_work(plat::WakeSignal& wake, int timeout_ms) {
    return surface_->wait_for_work(wake, timeout_ms);
  }

  // Uploads the three planes of `picture` and draws them into `viewport`
  // with the orientation's vertex order, then shows the result. Nothing is
  // drawn into a window that is gone (a warning is logged instead).
  void draw(const I420Picture& picture, const Viewport& viewport, int orientation);
  // Shows `picture` again as the last draw left it: true when that draw was
  // of this picture into `viewport` with `orientation` and the surface still
  // holds it (the window kept its size since). Otherwise nothing is done and
  // the picture must be drawn. `picture` must be alive since its draw.
  bool show_again(const I420Picture& picture, const Viewport& viewport, int orientation);

 private:
  VideoGl() = default;
  std::unique_ptr<glx::GlxSurface> surface_;
  unsigned program_ = 0;
  unsigned textures_[3] = {0, 0, 0};
  int texture_width_ = 0;
  int texture_height_ = 0;
  int sampler_[3] = {-1, -1, -1};
  int is_mouse_ = -1;
  int mirror_off_ = 1;
  // What the last draw left on the surface; no picture: nothing known.
  struct Drawn {
    const I420Picture* picture = nullptr;
    Viewport viewport;
    int orientation = 0;
  } drawn_;
};

}  // namespace winrender
