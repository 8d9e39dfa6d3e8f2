// The OpenGL test on an X window (Xvfb with Mesa).
// gtest before the X11 headers: their macros (None) break it.
#include <gtest/gtest.h>

#include <GL/glx.h>
#include <X11/Xlib.h>

#include "avcore/core/framework.h"
#include "avcore/include/avcore_devices.h"

namespace {

// A mapped window with a double-buffered RGBA visual with depth and stencil,
// as the display windows of the player have.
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
    Switches().renderVideo = 1;
    if (display_ != nullptr) {
      if (window_ != 0) XDestroyWindow(display_, window_);
      XCloseDisplay(display_);
    }
  }
  Display* display_ = nullptr;
  Window window_ = 0;
};

TEST_F(XWindowTest, AGlWindowPasses) {
  EXPECT_EQ(OpenGLVerisonTest(static_cast<ZRWindowHandle>(window_)), 0);
  EXPECT_EQ(OpenGLVerisonTest(0), 1);
}

TEST_F(XWindowTest, AWindowThatIsGoneIsRefusedWithoutEndingTheProcess) {
  Window gone = window_;
  XDestroyWindow(display_, window_);
  XSync(display_, False);
  window_ = 0;
  EXPECT_EQ(OpenGLVerisonTest(static_cast<ZRWindowHandle>(gone)), 2);
}

TEST_F(XWindowTest, WithRenderingOffTheWindowIsNotTouched) {
  Switches().renderVideo = 0;
  // Not a window at all: any use of it would fail the test.
  EXPECT_EQ(OpenGLVerisonTest(static_cast<ZRWindowHandle>(0x7fffffff)), 0);
  EXPECT_EQ(OpenGLVerisonTest(0), 0);
}

}  // namespace
