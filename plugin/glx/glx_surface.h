// The GLX side shared by the OpenGL renders: the render's own X display
// connection, a GLX context made with the display window's own visual and
// checked for OpenGL 2.0 (GLEW), an off-screen drawable of the window's size
// that each frame is copied from into the window, the watch on the window
// (size, visibility of it and its parent, destruction) through X events, and
// building a shader program.
//
// Threads: `create` (or `open`) runs on the creating thread and leaves no
// context current. After that one thread at a time (the drawing thread)
// calls set_up_gl, make_current, poll_window, wait_for_work, begin_frame,
// present and done_current. The
// destructor runs on any thread once no thread has the context current.
//
// This file and glx_surface.cpp keep every X11/GLX header away from the
// rest of the renders (and from any Qt header).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/wake_signal.h"

namespace glx {

class GlxSurface {
 public:
  // Sets up OpenGL on X window `window` (an X window id); `tag` starts the
  // render's log lines (such as "[ZRWinVideoRender]"). `setup`, when given,
  // runs once with the context current on the creating thread (GL objects
  // made there belong to the context); false from it fails the creation.
  // Null on failure, after logging why: the window is not a live window, the
  // display cannot be opened, the window's visual has no GL support, the
  // context cannot be made current, GLEW or the OpenGL 2.0 features are
  // missing, or `setup` failed.
  static std::unique_ptr<GlxSurface> create(uint64_t window, const char* tag,
                                            const std::function<bool()>& setup = {});

  // `create` in its two steps, for a render that sets OpenGL up on its
  // drawing thread while its host goes on: `open`, on the creating thread,
  // connects to the display, checks the window and starts watching it (a
  // few milliseconds); `set_up_gl`, on the thread that will draw, before
  // its first make_current, makes the context and runs `setup` (a good
  // tenth of a second with a software driver). Each logs its failures as
  // `create` does; make_current fails until set_up_gl succeeded. set_up_gl
  // again after a success does nothing and says true.
  static std::unique_ptr<GlxSurface> open(uint64_t window, const char* tag);
  bool set_up_gl(const std::function<bool()>& setup = {});

  ~GlxSurface();
  GlxSurface(const GlxSurface&) = delete;
  GlxSurface& operator=(const GlxSurface&) = delete;

  // Makes the context current on the calling thread; false on failure.
  bool make_current();
  // Whether the context is current on the calling thread.
  bool is_current() const;
  // Makes no context current on the calling thread.
  void done_current();

  struct WindowState {
    int width = 0;   // client size; 0 x 0 once the window is gone
    int height = 0;
    bool visible = false;         // mapped and every ancestor mapped
    bool destroyed = false;       // the window no longer exists
    bool changed = false;         // an event said to redraw (resize, expose, map)
    bool has_parent = false;      // a window other than the root holds it
    int parent_width = 0;         // the parent's size when it has one
    int parent_height = 0;
  };
  // Handles the X events that arrived since the last call and gives the
  // window's state.
  WindowState poll_window();

  // Sleeps until there is something to look at: X events for the window
  // (to be handled by poll_window), a signal of `wake` (new work from
  // another thread), or `timeout_ms` (negative: no limit). The drawing
  // thread's idle wait. Says what ended it (kDescriptor: X events).
  plat::WakeSignal::Woken wait_for_work(plat::WakeSignal& wake, int timeout_ms);

  // Before drawing a frame (context current): the drawable follows the
  // window's size. false when the window is gone or the drawable cannot be
  // made; a warning is logged once.
  bool begin_frame();
  // Shows what was drawn since begin_frame in the window.
  void present();
  // Shows the last frame presented in the window again, when the drawable
  // still holds it (it was not made anew for a new window size since):
  // restoring a window's content after an expose costs a copy, not a draw.
  // false when the frame must be drawn again (nothing is done then).
  bool present_again();

 private:
  struct State;
  bool ensure_pixmap(int width, int height);  // current on the calling thread
  void copy_to_window();  // the pixmap into the window
  explicit GlxSurface(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// With a context current: compiles and links a program from the two
// sources, with attribute 0 bound to "vPosition" and 1 to "a_texCoord".
// 0 on failure, after logging the compiler's or linker's text behind `tag`.
unsigned build_program(const char* vertex_source, const char* fragment_source, const char* tag);

}  // namespace glx
