// The camera tests over scripted capture and recording render plug-ins.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "avcore/core/devices/tests/capture_fixture.h"

namespace avtest {
namespace {

// Drives the camera test exports with a scripted capture at one end and a recording renderer at
// the other. Queued pictures travel on the capture's thread to OnFrame, which stores them in the
// shared Seen record, and to the renderer, which keeps the last one it was shown. The delivery
// tests start a run, queue pictures, wait until the queue is drained and compare both ends; the
// others look at result codes, counters and log lines. The fixture clears Seen and the renderer
// before each test.
constexpr int kVideo = 0;
constexpr ZRWindowHandle kWindow = 0x2a00007;  // the recording render never touches it

// What the host's frame callback saw (it runs on the capture's thread).
struct Seen {
  // Guards both vectors, which the capture's thread fills while the test body reads them.
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<std::pair<int, int>> sizes;
};

Seen& seen() {
  // OnFrame is a plain function with no context argument, so its record has to be reachable
  // without one.
  static Seen s;
  return s;
}

void OnFrame(const char* data, int width, int height, int length) {
  std::lock_guard<std::mutex> lock(seen().mutex);
  seen().frames.emplace_back(data, data + length);
  seen().sizes.emplace_back(width, height);
}

// An I420 picture of one colour followed by its 8-byte timestamp.
std::vector<uint8_t> Picture(int width, int height, uint8_t y, uint8_t u, uint8_t v) {
  const size_t luma = size_t(width) * height;
  // For 64x48 the luma takes 3072 bytes and the whole frame 4608 + 8 = 4616. U starts at 3072 and
  // V at 3840, with 768 bytes each.
  std::vector<uint8_t> frame(luma * 3 / 2 + 8, y);
  std::memset(frame.data() + luma, u, luma / 4);
  std::memset(frame.data() + luma * 5 / 4, v, luma / 4);
  // Eight different bytes, 0x10 to 0x17, so a timestamp that is shifted or overwritten shows up
  // when frames are compared.
  for (int k = 0; k < 8; ++k) frame[luma * 3 / 2 + k] = static_cast<uint8_t>(0x10 + k);
  return frame;
}

class VideoCaptureTestTest : public CaptureTest {
 protected:
  void SetUp() override {
    render_.Reset();
    std::lock_guard<std::mutex> lock(seen().mutex);
    seen().frames.clear();
    seen().sizes.clear();
  }
  // Every capture and render made was destroyed again.
  void ExpectNothingLeft() {
    // Compares pairs of counters instead of fixed numbers, so it fits after any number of starts,
    // including none that got as far as a device.
    FakeCounts camera = WinCapture().Counts();
    FakeCounts render = render_.Counts();
    EXPECT_EQ(camera.created, camera.destroyed);
    EXPECT_EQ(camera.started, camera.stopped);
    EXPECT_EQ(render.created, render.destroyed);
    EXPECT_EQ(render.started, render.stopped);
  }

  char virtualCam_[12] = "Virtual Cam";
  RecordingRenderPlugin render_;
};

TEST_F(VideoCaptureTestTest, ArgumentsAreCheckedBeforeAnyDeviceIsOpened) {
  char empty[1] = "";
  // Each row spoils one argument. A width or height that is zero, negative or odd gives 1, a frame
  // rate that is not positive gives 2, and an empty or null device name gives 3.
  struct Case {
    int width, height, fps;
    char* device;
    int result;
  } cases[] = {
      {0, 48, 25, virtualCam_, 1},  {-64, 48, 25, virtualCam_, 1}, {63, 48, 25, virtualCam_, 1},
      {64, 47, 25, virtualCam_, 1}, {64, 48, 0, virtualCam_, 2},   {64, 48, -5, virtualCam_, 2},
      {64, 48, 25, empty, 3},       {64, 48, 25, nullptr, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "@" << c.fps);
    EXPECT_EQ(StartVideoCaptureTest(c.width, c.height, c.fps, 0, c.device, kWindow, &OnFrame), c.result);
    // A region that fits the valid 64x48 size, so the result can only come from the arguments both
    // calls share.
    MosaicRegion region{0, 0, 2, 2};
    EXPECT_EQ(StartVideoCaptureTestEx(c.width, c.height, c.fps, 0, c.device, kWindow, &OnFrame, &region), c.result);
  }
  EXPECT_EQ(WinCapture().Counts().created, 0);
  EXPECT_EQ(render_.Counts().created, 0);
}

TEST_F(VideoCaptureTestTest, WithNoCameraOnTheSystemAListedNameFindsNoDevice) {
  char camera[] = "USB Camera";
  EXPECT_EQ(StartVideoCaptureTest(64, 48, 25, 0, camera, kWindow, &OnFrame), 6);
  // The name is not listed, so the plug-in was asked for no device at all.
  EXPECT_STREQ(WinCapture().LastVideo().deviceName, "");
  EXPECT_EQ(WinCapture().Counts().created, 0);
  EXPECT_EQ(render_.Counts().created, 0);
}

TEST_F(VideoCaptureTestTest, PicturesReachTheCallbackAndTheWindowShortOnesAreDropped) {
  ASSERT_EQ(StartVideoCaptureTest(64, 48, 15, COLORSPACE_YUY2, virtualCam_, kWindow, &OnFrame), 0);

  VideoCaptureCreateParam capture = WinCapture().LastVideo();
  EXPECT_EQ(capture.width, 64);
  EXPECT_EQ(capture.height, 48);
  EXPECT_EQ(capture.fps, 15);
  EXPECT_EQ(capture.colorSpace, COLORSPACE_YUY2);
  EXPECT_EQ(capture.displayWindow, kWindow);
  EXPECT_STREQ(capture.deviceName, "Virtual Cam");  // passed on unchanged
  EXPECT_NE(capture.deviceLostCallback, nullptr);
  EXPECT_EQ(capture.streamID, 0);
  EXPECT_EQ(capture.capHwnd, 0u);
  VideoRenderCreateParam render = render_.LastParam();
  EXPECT_EQ(render.width, 64);
  EXPECT_EQ(render.height, 48);
  EXPECT_EQ(render.frameRate, 15);
  EXPECT_EQ(render.displayWindow, kWindow);
  EXPECT_EQ(render.streamID, 0);
  EXPECT_EQ(render.aspx, 0);

  std::vector<uint8_t> picture = Picture(64, 48, 90, 60, 200);
  // Exactly the 4608 bytes of the picture, 8 short of what is needed, which tests the length limit
  // from just below.
  std::vector<uint8_t> noTrailer(picture.begin(), picture.end() - 8);
  // Luma 91 instead of 90 tells the two accepted pictures apart, so their order can be checked
  // too.
  std::vector<uint8_t> longer = Picture(64, 48, 91, 60, 200);
  longer.push_back(0);
  WinCapture().Queue(0, kVideo, {1, 2, 3, 4, 5, 6, 7});  // shorter than its timestamp
  WinCapture().Queue(0, kVideo, noTrailer);              // a picture but no timestamp
  WinCapture().Queue(4, kVideo, picture);                // another source
  WinCapture().Queue(0, 2, picture);                     // audio
  WinCapture().Queue(0, kVideo, picture);
  WinCapture().Queue(0, kVideo, longer);                 // as delivered, longer is passed on
  // Waits for all six frames, the dropped ones included. Without it the counts below could pass
  // simply because a wrong frame had not arrived yet.
  ASSERT_TRUE(WinCapture().WaitDelivered());
  {
    std::lock_guard<std::mutex> lock(seen().mutex);
    ASSERT_EQ(seen().frames.size(), 2u);
    EXPECT_EQ(seen().frames[0], picture);
    EXPECT_EQ(seen().frames[1], longer);
    EXPECT_EQ(seen().sizes[0], std::make_pair(64, 48));
  }
  int width = 0, height = 0;
  // The renderer keeps its latest picture, so this is the longer one, extra byte included.
  EXPECT_EQ(render_.LastFrame(&width, &height), longer);
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 48);
  EXPECT_EQ(render_.Counts().frames, 2);
  EXPECT_EQ(log_.count("VideoCaptureTest drops a frame"), 1u);  // once, not per frame

  EXPECT_EQ(StopVideoCaptureTest(), 0);
  // Stopping with nothing running is no error and gives 0 as well.
  EXPECT_EQ(StopVideoCaptureTest(), 0);
  ExpectNothingLeft();
  EXPECT_EQ(render_.Counts().late, 0);  // the capture stops before the render
}

TEST_F(VideoCaptureTestTest, WithoutAWindowOnlyTheCallbackSeesPictures) {
  ASSERT_EQ(StartVideoCaptureTest(64, 48, 25, 0, virtualCam_, 0, &OnFrame), 0);
  WinCapture().Queue(0, kVideo, Picture(64, 48, 1, 2, 3));
  ASSERT_TRUE(WinCapture().WaitDelivered());
  EXPECT_EQ(render_.Counts().created, 0);
  // The run has not been stopped at this point, so the record is still read under its lock.
  std::lock_guard<std::mutex> lock(seen().mutex);
  EXPECT_EQ(seen().frames.size(), 1u);
}

TEST_F(VideoCaptureTestTest, AFailedStartLeavesNothingBehind) {
  // Each row makes a different step fail: the colour space, creating the renderer, starting it, or
  // starting the capture. All of them are reported as 6, so the capture's own -3 does not reach
  // the caller.
  struct Case {
    const char* what;
    int colorSpace;
    bool refuseRender;
    int renderStart;
    int captureStart;
  } cases[] = {
      {"colour space above 6", 7, false, 0, 0},  {"negative colour space", -1, false, 0, 0},
      {"no render", 0, true, 0, 0},              {"render does not start", 0, false, -1, 0},
      {"capture does not start", 0, false, 0, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All three settings are written on every pass, so a failure arranged for one row does not
    // carry over into the next.
    render_.RefuseCreate(c.refuseRender);
    render_.SetStartResult(c.renderStart);
    WinCapture().SetStartResult(c.captureStart);
    EXPECT_EQ(StartVideoCaptureTest(64, 48, 25, c.colorSpace, virtualCam_, kWindow, &OnFrame), 6);
    ExpectNothingLeft();
  }
  // Nothing is running: a later start works.
  render_.Reset();
  WinCapture().SetStartResult(0);
  EXPECT_EQ(StartVideoCaptureTest(64, 48, 25, 5, virtualCam_, kWindow, &OnFrame), 0);  // 5: accepted
}

TEST_F(VideoCaptureTestTest, ANewStartStopsOnlyTheRunningTestOfItsKind) {
  MosaicRegion region{2, 2, 4, 4};
  ASSERT_EQ(StartVideoCaptureTest(64, 48, 25, 0, virtualCam_, kWindow, &OnFrame), 0);
  ASSERT_EQ(StartVideoCaptureTestEx(64, 48, 25, 0, virtualCam_, kWindow, &OnFrame, &region), 0);
  EXPECT_EQ(WinCapture().Counts().stopped, 0);  // two kinds run side by side
  ASSERT_EQ(StartVideoCaptureTest(32, 24, 25, 0, virtualCam_, kWindow, &OnFrame), 0);
  // Three starts and one stop: the 32x24 run replaced the first plain run, while the Ex run went
  // on undisturbed.
  FakeCounts camera = WinCapture().Counts();
  EXPECT_EQ(camera.started, 3);
  EXPECT_EQ(camera.stopped, 1);
  EXPECT_EQ(camera.destroyed, 1);
  EXPECT_EQ(render_.Counts().destroyed, 1);
  EXPECT_EQ(StopVideoCaptureTestEx(), 0);
  EXPECT_EQ(StopVideoCaptureTest(), 0);
  ExpectNothingLeft();
}

TEST_F(VideoCaptureTestTest, MosaicRegionsMustLieInsideThePicture) {
  // A region is x, y, width, height, and must end before the last column and row. {60, 0, 4, 4}
  // reaches 60 + 4 = 64, the full width, and is refused, as is {0, 40, 4, 8} with 40 + 8 = 48.
  // {59, 43, 4, 4} reaches 63 and 47 and is accepted. A width of zero is accepted too, but masks
  // nothing.
  struct Case {
    MosaicRegion region;
    int result;
    const char* line;
  } cases[] = {
      {{-1, 0, 4, 4}, 6, "VideoCaptureTestEx invalid mosaic region : [-1, 0, 4, 4]"},
      {{0, 0, 4, -2}, 6, "VideoCaptureTestEx invalid mosaic region : [0, 0, 4, -2]"},
      {{60, 0, 4, 4},
       6,
       "VideoCaptureTestEx mosaic region exceeds picture region, mosaic region : [60, 0, 4, 4], picture size : "
       "64x48"},
      {{0, 40, 4, 8}, 6, "exceeds picture region, mosaic region : [0, 40, 4, 8]"},
      // A sum that wraps a 32-bit int must not slip through.
      {{8, 0, INT_MAX, 4}, 6, "exceeds picture region"},
      {{59, 43, 4, 4}, 0, "VideoCaptureTestEx mosaic region : [59, 43, 4, 4]"},
      {{10, 10, 0, 8}, 0, "VideoCaptureTestEx mosaic region : [10, 10, 0, 8]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The log gathers lines over all rows, and the INT_MAX row looks for text that two earlier
    // rows have logged already. Only the increase tells whether this call wrote its line.
    size_t before = log_.count(c.line);
    EXPECT_EQ(StartVideoCaptureTestEx(64, 48, 25, 0, virtualCam_, kWindow, &OnFrame, &c.region), c.result);
    EXPECT_EQ(log_.count(c.line), before + 1);
  }
  // Only the region with an area switches the mask on.
  EXPECT_EQ(log_.count("VideoCaptureTestEx add mask to frame"), 1u);
  // A missing region is refused, but the run left over from the last accepted row is stopped all
  // the same, or the counters checked next would not balance.
  EXPECT_EQ(StartVideoCaptureTestEx(64, 48, 25, 0, virtualCam_, kWindow, &OnFrame, nullptr), 6);
  ExpectNothingLeft();
}

TEST_F(VideoCaptureTestTest, TheWindowShowsTheMosaicTheCallbackTheCameraPicture) {
  constexpr int kWidth = 16, kHeight = 12;
  MosaicRegion region{3, 2, 5, 7};  // odd corner and size: chroma takes the integer halves
  ASSERT_EQ(StartVideoCaptureTestEx(kWidth, kHeight, 25, 0, virtualCam_, kWindow, &OnFrame, &region), 0);
  std::vector<uint8_t> picture = Picture(kWidth, kHeight, 100, 50, 200);
  WinCapture().Queue(0, kVideo, picture);
  ASSERT_TRUE(WinCapture().WaitDelivered());
  {
    std::lock_guard<std::mutex> lock(seen().mutex);
    ASSERT_EQ(seen().frames.size(), 1u);
    EXPECT_EQ(seen().frames[0], picture);
  }
  std::vector<uint8_t> shown = render_.LastFrame();
  ASSERT_EQ(shown.size(), picture.size());

  std::vector<uint8_t> expected = picture;
  // The luma pattern alternates between 16 and 235 for each pixel, starting with 16 at the
  // region's own corner. That corner is at index 2 * 16 + 3 = 35, and the pattern covers columns 3
  // to 7 of rows 2 to 8.
  for (int r = 0; r < region.height; ++r)
    for (int c = 0; c < region.width; ++c)
      expected[(region.y + r) * kWidth + region.x + c] = (r % 2 == c % 2) ? 16 : 235;
  const int luma = kWidth * kHeight, chromaWidth = kWidth / 2;
  // The two planes start at 192 and 240, with rows of 8 bytes. Halving {3, 2, 5, 7} gives columns
  // 1 to 2 of rows 1 to 3, so the first grey U byte is at 192 + 8 + 1 = 201.
  for (int plane : {luma, luma + luma / 4})
    for (int r = region.y / 2; r < region.y / 2 + region.height / 2; ++r)
      for (int c = region.x / 2; c < region.x / 2 + region.width / 2; ++c) expected[plane + r * chromaWidth + c] = 128;
  EXPECT_EQ(shown, expected);  // the timestamp included, untouched

}

}  // namespace
}  // namespace avtest
