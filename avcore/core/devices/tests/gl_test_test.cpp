// The OpenGL test on an X window (Xvfb with Mesa).
// gtest before the X11 headers: their macros (None) break it.
#include <gtest/gtest.h>

#include "avcore/core/devices/tests/x_window.h"
#include "avcore/core/framework.h"
#include "avcore/include/avcore_devices.h"

using namespace avcore;

namespace {

class GlWindowTest : public avtest::XWindowTest {
 protected:
  void TearDown() override {
    Switches().renderVideo = 1;
    XWindowTest::TearDown();
  }
};

TEST_F(GlWindowTest, AGlWindowPasses) {
  EXPECT_EQ(OpenGLVerisonTest(static_cast<ZRWindowHandle>(window_)), 0);
  EXPECT_EQ(OpenGLVerisonTest(0), 1);
}

TEST_F(GlWindowTest, AWindowThatIsGoneIsRefusedWithoutEndingTheProcess) {
  Window gone = DestroyWindow();
  EXPECT_EQ(OpenGLVerisonTest(static_cast<ZRWindowHandle>(gone)), 2);
}

TEST_F(GlWindowTest, WithRenderingOffTheWindowIsNotTouched) {
  Switches().renderVideo = 0;
  // Not a window at all: any use of it would fail the test.
  EXPECT_EQ(OpenGLVerisonTest(static_cast<ZRWindowHandle>(0x7fffffff)), 0);
  EXPECT_EQ(OpenGLVerisonTest(0), 0);
}

}  // namespace
