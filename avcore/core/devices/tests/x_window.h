// A mapped X window on the test display (Xvfb with Mesa) with a
// double-buffered RGBA visual with depth and stencil, as the player's
// display windows have. Include after gtest: the X11 macros (None) break it.
#pragma once

#include <gtest/gtest.h>

#include <GL/glx.h>
#include <X11/Xlib.h>

namespace avtest {

class XWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr) << "DISPLAY must name the test server";
    int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8,
                        GLX_DEPTH_SIZE, 24, GLX_STENCIL_SIZE, 8, None};
    XVisualInfo* visual = glXChooseVisual(display_, DefaultScreen(display_), attributes);
    ASSERT_NE(visual, nullptr);
    Window root = RootWindow(display_, visual->screen);
    XSetWindowAttributes wa{};
    wa.colormap = XCreateColormap(display_, root, visual->visual, AllocNone);
    window_ = XCreateWindow(display_, root, 0, 0, 320, 240, 0, visual->depth, InputOutput, visual->visual,
                            CWColormap, &wa);
    XFree(visual);
    XMapWindow(display_, window_);
    XSync(display_, False);
  }
  void TearDown() override {
    if (display_ != nullptr) {
      if (window_ != 0) XDestroyWindow(display_, window_);
      XCloseDisplay(display_);
    }
  }
  // Destroys the window; returns the handle it had.
  Window DestroyWindow() {
    Window gone = window_;
    XDestroyWindow(display_, window_);
    XSync(display_, False);
    window_ = 0;
    return gone;
  }

  Display* display_ = nullptr;
  Window window_ = 0;
};

}  // namespace avtest
