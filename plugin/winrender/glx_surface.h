// The OpenGL side of a video render: its own X display connection, a GLX
// context made with the display window's own visual, the I420-to-RGB shader
// program and the three plane textures, and the watch on the window (size,
// visibility, destruction) through X events selected on it and on its
// parent.
//
// Threads: `create` runs on the creating thread and leaves no context
// current. After that one thread at a time (the drawing thread) calls
// make_current, poll_window, draw and done_current. The destructor runs on
// any thread once no thread has the context current.
//
// This file and glx_surface.cpp keep every X11/GLX/GL header away from the
// rest of the plug-in (and from any Qt header).
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/winrender/i420_picture.h"
#include "plugin/winrender/viewport.h"

namespace winrender {

class GlxSurface {
 public:
  // Sets up OpenGL on X window `window` (an X window id). Null on failure,
  // after logging why with the render's messages: the window is not a live
  // window, the display cannot be opened, the window's visual has no GL
  // support, the context cannot be made current, GLEW or the required
  // OpenGL 2.0 features are missing, or the shader program fails.
  // `mirror_off` is the shader's `mirror` uniform (1 draws unmirrored).
  static std::unique_ptr<GlxSurface> create(uint64_t window, int mirror_off);

  ~GlxSurface();
  GlxSurface(const GlxSurface&) = delete;
  GlxSurface& operator=(const GlxSurface&) = delete;

  // Makes the context current on the calling thread; false on failure.
  bool make_current();
  // Makes no context current on the calling thread.
  void done_current();

  struct WindowState {
    int width = 0;   // client size; 0 x 0 once the window is gone
    int height = 0;
    bool visible = false;    // mapped and every ancestor mapped
    bool destroyed = false;  // the window no longer exists
    bool changed = false;    // an event said to redraw (resize, expose, map)
  };
  // Handles the X events that arrived since the last call and gives the
  // window's state.
  WindowState poll_window();

  // Uploads the three planes of `picture` and draws them into `viewport`
  // with the orientation's vertex order, then shows the result. Nothing is
  // drawn into a window that is gone (a warning is logged instead).
  void draw(const I420Picture& picture, const Viewport& viewport, int orientation);

 private:
  struct State;
  explicit GlxSurface(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace winrender
