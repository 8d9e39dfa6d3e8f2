// The camera test in a real window: the scripted camera's pictures go to
// the real WinRender plug-in on the test display (Xvfb with Mesa).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#include "avcore/core/devices/tests/capture_fixture.h"
#include "avcore/core/devices/tests/x_window.h"

namespace avtest {
namespace {

// The real plug-in, loaded before any render is asked for: the factory
// takes a module of that name that the process has loaded already.
void LoadRealWinRender() {
  plat::Error error;
  ASSERT_TRUE(plat::Module::load(AVCORE_TEST_WINRENDER, error).loaded()) << error.message;
}

bool FakeRenderLoaded() {
  std::string fake = std::string(AVCORE_DEVICE_TEST_PLUGIN_BASE) + "/plugin/WinRender.so";
  void* handle = dlopen(fake.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

std::vector<uint8_t> Picture(int width, int height, int64_t stampMs) {
  const size_t luma = size_t(width) * height;
  std::vector<uint8_t> frame(luma * 3 / 2 + 8, 128);
  std::fill(frame.begin(), frame.begin() + luma, 200);
  for (int k = 0; k < 8; ++k) frame[luma * 3 / 2 + k] = static_cast<uint8_t>(stampMs >> (8 * k));
  return frame;
}

class CaptureWindowTest : public XWindowTest {
 protected:
  void SetUp() override {
    XWindowTest::SetUp();
    LoadRealWinRender();
  }
  CapturePlugins plugins_;
  char virtualCam_[12] = "Virtual Cam";
};

TEST_F(CaptureWindowTest, TheCameraIsShownInTheWindowWithItsMosaic) {
  MosaicRegion region{8, 8, 16, 16};
  ASSERT_EQ(StartVideoCaptureTestEx(64, 48, 25, 0, virtualCam_, static_cast<ZRWindowHandle>(window_), nullptr,
                                    &region),
            0);
  EXPECT_FALSE(FakeRenderLoaded());
  for (int64_t k = 0; k < 5; ++k) WinCapture().Queue(0, 0, Picture(64, 48, 1000 + 40 * k));
  ASSERT_TRUE(WinCapture().WaitDelivered());
  EXPECT_EQ(WinCapture().Counts().frames, 5);
  EXPECT_EQ(StopVideoCaptureTestEx(), 0);
  FakeCounts camera = WinCapture().Counts();
  EXPECT_EQ(camera.destroyed, 1);
  EXPECT_EQ(camera.stopped, 1);
}

TEST_F(CaptureWindowTest, AWindowThatIsGoneFailsTheStartAndLeavesNothingBehind) {
  Window gone = DestroyWindow();
  EXPECT_EQ(StartVideoCaptureTest(64, 48, 25, 0, virtualCam_, static_cast<ZRWindowHandle>(gone), nullptr), 6);
  FakeCounts camera = WinCapture().Counts();
  EXPECT_EQ(camera.created, 1);
  EXPECT_EQ(camera.destroyed, 1);
  EXPECT_EQ(camera.started, 0);
}

}  // namespace
}  // namespace avtest
