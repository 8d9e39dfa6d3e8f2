// The whole receive path under Xvfb: packets of ffmpeg-made H.264 pushed
// through AvCore's exports are decoded by the real codec hub and X264Plug
// and drawn by the real WinRender into an X window, which is read back.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "avcore/include/avcore_display.h"
#include "avcore/include/avcore_frame_input.h"
#include "avcore/include/avcore_init.h"
#include "avcore/include/avcore_stream_control.h"
#include "avcore/include/avcore_stream_lifecycle.h"
#include "avcore/testing/temp_dir.h"
#include "avcore/video/tests/fixture_packets.h"

// Last: Xlib's macros break headers included after it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace avcore;

namespace {

using avtest::count_of;
using avtest::read_logs;
using avtest::TempDir;

constexpr auto kLimit = std::chrono::seconds(20);  // only a hung path gets near it

struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int64_t> rendered;     // stage 2006 time stamps, in arrival order
  std::vector<std::pair<int, int>> sizes;  // raw pictures
} g_seen;

void OnTimePoint(const TimePointInfo* info) {
  if (info->stage != 2006) return;
  std::lock_guard<std::mutex> lock(g_seen.mutex);
  g_seen.rendered.push_back(info->frameTimestamp);
  g_seen.changed.notify_all();
}

void OnRaw(int, const uint8_t*, int width, int height, int, int) {
  std::lock_guard<std::mutex> lock(g_seen.mutex);
  g_seen.sizes.emplace_back(width, height);
  g_seen.changed.notify_all();
}

void IgnoreReport(int, const char*) {}

class ReceiveWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-services.sh";
    FILE* txt = std::fopen((config_.path() + "/AvCore.txt").c_str(), "w");
    ASSERT_NE(txt, nullptr);
    std::fputs(REPLAYER_BIN_DIR, txt);
    std::fclose(txt);
    AvCoreInitParam param{};
    std::snprintf(param.RozidovConfigPath, sizeof(param.RozidovConfigPath), "%s", config_.path().c_str());
    std::snprintf(param.TraceLogPath, sizeof(param.TraceLogPath), "%s", logs_.path().c_str());
    param.reportFunCallBack = &IgnoreReport;
    ASSERT_EQ(AvCoreInit(&param), 0);

    XInitThreads();
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 320, 240, 0,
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
    AvCoreRelease();
    if (display_) {
      XDestroyWindow(display_, window_);
      XCloseDisplay(display_);
    }
  }

  // Pushes like a player at the decoder's pace: each picture once the one
  // before it has come out (the decoder's queue is short by design).
  void PushPaced(int id, const std::vector<std::vector<uint8_t>>& packets) {
    for (const auto& packet : packets) {
      PushFrame(id, 0, packet.data(), static_cast<int>(packet.size()));
      const int unitType = packet[8] & 0x1f;
      if (unitType == 7 || unitType == 8) continue;
      ++pushedPictures_;
      const size_t want = pushedPictures_;
      ASSERT_TRUE(WaitFor([want] { return g_seen.sizes.size() >= want; })) << want;
    }
  }

  template <class Done>
  bool WaitFor(Done&& done) {
    std::unique_lock<std::mutex> lock(g_seen.mutex);
    return g_seen.changed.wait_for(lock, kLimit, done);
  }

  // Distinct colours in the window's picture.
  size_t WindowColours() {
    XImage* image = XGetImage(display_, window_, 0, 0, 320, 240, AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    std::set<unsigned long> colours;
    for (int y = 0; y < 240; y += 4)
      for (int x = 0; x < 320; x += 4) colours.insert(XGetPixel(image, x, y));
    XDestroyImage(image);
    return colours.size();
  }

  TempDir config_, logs_;
  Display* display_ = nullptr;
  Window window_ = 0;
  size_t pushedPictures_ = 0;
};

TEST_F(ReceiveWindowTest, PushedPacketsAppearInTheWindowInOrder) {
  const std::string dir = VIDEO_FIXTURE_DIR;
  auto small = vrtest::FixturePackets(dir + "/h264_320x240.h264", 320, 240, 1000);
  auto large = vrtest::FixturePackets(dir + "/h264_640x480.h264", 640, 480, 1000 + 50 * 40);
  // 50 and 25 pictures, SPS and PPS before every key frame (every 25th).
  ASSERT_EQ(small.size(), 54u);
  ASSERT_EQ(large.size(), 27u);

  const int id = CreateStream(STREAM_TYPE_VIDEO_RECV, "synA", nullptr);
  ASSERT_GE(id, 101);
  ASSERT_EQ(AddDisplayWindow(id, window_, -1, -1), 0);
  ASSERT_EQ(SetStreamTimeCB(id, &OnTimePoint), 0);
  ASSERT_EQ(RegisterRawMediaFrameCallback(id, &OnRaw), 0);
  ASSERT_EQ(StartStream(id), 0);

  // A P frame before any key frame is dropped: it never reaches a picture.
  PushFrame(id, 0, small[5].data(), static_cast<int>(small[5].size()));
  PushPaced(id, small);
  ASSERT_TRUE(WaitFor([] { return g_seen.rendered.size() >= 50; }))
      << g_seen.rendered.size() << " drawn, " << g_seen.sizes.size() << " decoded; log:\n"
      << read_logs(logs_.path()).substr(0, 6000);
  // Drawn: the test picture has many colours, the bare window one.
  size_t colours = 0;
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  while ((colours = WindowColours()) < 16 && std::chrono::steady_clock::now() < deadline) {
    std::unique_lock<std::mutex> lock(g_seen.mutex);
    g_seen.changed.wait_for(lock, std::chrono::milliseconds(50));
  }
  EXPECT_GE(colours, 16u);

  // The SPS of another size re-creates the decoder at 640x480.
  PushPaced(id, large);
  ASSERT_TRUE(WaitFor([] { return g_seen.rendered.size() >= 75; })) << g_seen.rendered.size();
  EXPECT_EQ(StopStream(id), 0);

  {
    // Not held across DeleteStream: the render's time points take it under
    // the stream's locks.
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    ASSERT_EQ(g_seen.rendered.size(), 75u);
    for (size_t i = 0; i < g_seen.rendered.size(); ++i) EXPECT_EQ(g_seen.rendered[i], int64_t(1000 + 40 * i)) << i;
    ASSERT_EQ(g_seen.sizes.size(), 75u);
    EXPECT_EQ(g_seen.sizes[49], std::make_pair(320, 240));
    EXPECT_EQ(g_seen.sizes[50], std::make_pair(640, 480));
  }
  const std::string log = read_logs(logs_.path());
  EXPECT_EQ(count_of(log, "Do not receive key frame"), 1u);
  EXPECT_EQ(count_of(log, "received Video Width:640 , Height:480"), 1u);
  EXPECT_EQ(DeleteStream(id), 0);
}

}  // namespace
