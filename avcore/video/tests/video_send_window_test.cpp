// The send stream's preview under Xvfb with the real WinRender: a captured
// picture masked by a mosaic region is drawn into an X window, which is read
// back (checkerboard inside the region, the plain picture beside it).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "avcore/core/tests/export_fixture.h"
#include "avcore/video/tests/send_fakes.h"
#include "avcore/video/video_send_stream.h"

// Last: Xlib's macros break headers included after it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace avcore;

constexpr int kW = 320, kH = 240;

struct Drawn {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
} g_drawn;

void OnTimePoint(const TimePointInfo* info) {
  if (info->stage != 2006) return;
  std::lock_guard<std::mutex> lock(g_drawn.mutex);
  ++g_drawn.count;
  g_drawn.changed.notify_all();
}

class SendWindowTest : public avtest::ExportTest {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-services.sh";
    config_.write("AvCore.txt", REPLAYER_BIN_DIR);  // the real render plug-in's folder
    ExportTest::SetUp();
    XInitThreads();
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, kW, kH, 0,
                                  WhitePixel(display_, 0), WhitePixel(display_, 0));
    // Kept while mapped when another test's window covers it (they share
    // the display): read back, the pixels are this window's.
    XSetWindowAttributes keep{};
    keep.backing_store = WhenMapped;
    XChangeWindowAttributes(display_, window_, CWBackingStore, &keep);
    XMapWindow(display_, window_);
    XSync(display_, False);
  }
  void TearDown() override {
    if (display_) {
      XDestroyWindow(display_, window_);
      XCloseDisplay(display_);
    }
    ExportTest::TearDown();
  }
  // Grey level of a window pixel (the mean of its colour channels).
  int Grey(XImage* image, int x, int y) {
    const unsigned long p = XGetPixel(image, x, y);
    return int(((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff)) / 3;
  }

  vstest::SendWorld world_;
  Display* display_ = nullptr;
  Window window_ = 0;
};

TEST_F(SendWindowTest, MaskedPictureAppearsInThePreview) {
  VideoSendEnv env = world_.Env();
  env.render = FrameworkVideoSendEnv().render;
  VideoSendStream stream(env);
  stream.SetStreamID(5);
  StreamSource source{0, "cam", 3, 0};
  VideoCaptureParam cap{0, 0, kW, kH, 25, 0};
  VideoEncodeParam enc{kW, kH, 25, 300000, 0, 0, 1};
  ASSERT_EQ(stream.SetSource(&source), 0);
  ASSERT_EQ(stream.SetVideoCaptureParam(&cap), 0);
  ASSERT_EQ(stream.SetVideoEncodeParam(&enc), 0);
  ASSERT_EQ(stream.SetDisplayWindow(window_, -1, -1), 0);
  ASSERT_EQ(stream.SetTimeCallBack(&OnTimePoint), 0);
  const MosaicRegionParam region{0, 0, 160, 240};
  ASSERT_EQ(stream.AddMosaicRegion(&region), 0);
  ASSERT_EQ(stream.StartStream(), 0);

  // Pictures until one drawn shows the pattern (the first ones may be drawn
  // before the window is on screen).
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    ASSERT_TRUE(world_.Capture()->Deliver(vstest::CapturedFrame(kW, kH, 1000 + 40 * i, 128)));
    {
      std::unique_lock<std::mutex> lock(g_drawn.mutex);
      g_drawn.changed.wait_for(lock, std::chrono::seconds(5), [&] { return g_drawn.count > i; });
    }
    XImage* image = XGetImage(display_, window_, 0, 0, kW, kH, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    // Block centres: (1, 1) dark, (5, 1) light, (5, 5) dark; right half grey.
    seen = Grey(image, 1, 1) < 60 && Grey(image, 5, 1) > 190 && Grey(image, 5, 5) < 60 &&
           Grey(image, 9, 9) < 60 && std::abs(Grey(image, 240, 120) - 128) < 24;
    XDestroyImage(image);
  }
  EXPECT_TRUE(seen);
  ASSERT_EQ(stream.StopStream(), 0);
}

}  // namespace
