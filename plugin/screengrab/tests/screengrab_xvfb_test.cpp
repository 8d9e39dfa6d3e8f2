// ScreenGrab through its exports on the test X server (Xvfb, 1280x720, no
// window manager), with real windows of this test's own connection. The
// capture object is one per process, so the cases run in one process in
// the order written (the first one sees the object before any size).
// gtest first: X11's macros (None, Bool) break its headers.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avcore/core/capture_factory.h"
#include "avcore/core/plugin_loader.h"
#include "avcore/core/tests/log_capture.h"
#include "avcore/include/zr_media_capture.h"
#include "platform/module.h"
#include "plugin/screengrab/tests/x_desk.h"

namespace {

using screengrab_test::Colour;
using screengrab_test::Desk;
using screengrab_test::kBlue;
using screengrab_test::kGreen;
using screengrab_test::kMagenta;
using screengrab_test::kRed;
using screengrab_test::kWhite;
using screengrab_test::kYellow;
using screengrab_test::Near;
using screengrab_test::Yuv;

// What the sink saw, in order.
struct Event {
  int type = 0;  // 0 picture, 1 size notice
  int width = 0, height = 0;       // notice
  std::vector<uint8_t> data;       // picture
};

// Collects what the capture delivers on its own threads for the test thread to examine. The mutex
// guards the events and the bad call count, and each stored event wakes WaitFor.
class Sink final : public IZRMediaCallback {
 public:
  // A size notice is exactly 8 bytes, width then height as native 4-byte ints. Whatever else
  // arrives is copied whole into `data`, so the event does not depend on the caller's buffer after
  // the return.
  void OnMediaFrame(int source, int type, const uint8_t* data, int length) override {
    Event e;
    e.type = type;
    if (type == 1 && length == 8) {
      std::memcpy(&e.width, data, 4);
      std::memcpy(&e.height, data + 4, 4);
    } else {
      e.data.assign(data, data + length);
    }
    std::lock_guard lock(mutex_);
    // A malformed call is counted here and still stored. The test thread checks the count through
    // BadCalls().
    if (source != 0 || (type != 0 && type != 1) || (type == 1 && length != 8)) bad_calls_++;
    events_.push_back(std::move(e));
    changed_.notify_all();
  }
  void OnMRMediaFrame(int, int, const uint8_t*, int) override {}

  // Waits (at most 30 s) until `done(events)` holds; false if it never did.
  template <typename Done>
  bool WaitFor(Done done) {
    std::unique_lock lock(mutex_);
    // `done` runs with the mutex held, so it must use the vector it is given and not call Events()
    // or BadCalls(), which would lock again. Events that came before the wait count too.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return done(events_); });
  }
  std::vector<Event> Events() {
    // A copy, so a test can walk it while the capture keeps adding events.
    std::lock_guard lock(mutex_);
    return events_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  int BadCalls() {
    std::lock_guard lock(mutex_);
    return bad_calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  int bad_calls_ = 0;
};

// Checks `done` every 50 ms for at most 30 s (for what no call reports,
// such as a log line).
template <typename Done>
bool Eventually(Done done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Pictures after the last notice of `w`x`h`.
size_t PicturesOfSize(const std::vector<Event>& events, int w, int h) {
  // The count is not reset by a later notice. With notices and pictures 400x300, P, P, 300x200, P,
  // asking for 400x300 gives 2 and for 300x200 gives 1; going back to 400x300 would add to its 2.
  size_t count = 0;
  bool announced = false;
  for (const Event& e : events) {
    if (e.type == 1) announced = e.width == w && e.height == h;
    if (e.type == 0 && announced) ++count;
  }
  return count;
}

// The pointer leads into `events`, so that vector must outlive it and stay unchanged. Null when
// there are notices but no picture.
const Event* LastPicture(const std::vector<Event>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (it->type == 0) return &*it;
  return nullptr;
}

// Nothing here checks the buffer's length against `w` and `h`, so tests assert the picture's size
// before reading pixels.
Yuv PixelAt(const Event& picture, int w, int h, int x, int y) {
  return screengrab_test::PixelAt(picture.data.data(), w, h, x, y);
}

struct Plugin {
  CreateVideoCaptureFunc create = nullptr;
  DestroyVideoCaptureFunc destroy = nullptr;
  Plugin() {
    plat::Error error;
    plat::Module module = plat::Module::load(SCREENGRAB_PLUGIN_PATH, error);
    // EXPECT, because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor. The first test asserts that both exports were found.
    EXPECT_TRUE(module.loaded()) << error.message;
    create = module.function<CreateVideoCaptureFunc>("CreateVideoCapture");
    destroy = module.function<DestroyVideoCaptureFunc>("DestroyVideoCapture");
  }
  IZRMediaCapture* Make(uint64_t target, int fps = 15, int stream_id = 7) {
    // Value-initialised, so fields not set below are zero. A target of 0 asks for the whole
    // screen.
    VideoCaptureCreateParam p{};
    p.fps = fps;
    p.streamID = stream_id;
    p.capHwnd = target;
    std::strcpy(p.deviceName, "DesktopCaptureEx");
    return create(&p);
  }
};

Plugin& plugin() {
  // Loaded on the first call and never deleted, so the cases share one set of function pointers.
  static Plugin* p = new Plugin();
  return *p;
}

constexpr int kScreenW = 1280, kScreenH = 720;

// Time points of stage 2000 of stream 7 with a capture time stamp.
std::atomic<int> g_capturedPoints{0};
// A plain function has no object to count in, hence the global. It is atomic because the capture
// may report from a thread other than the one that reads it. Stream 7 is Make's default.
void OnTimePoint(const TimePointInfo* info) {
  if (info->stage == 2000 && info->streamID == 7 && info->frameTimestamp > 0) ++g_capturedPoints;
}

TEST(ScreenGrab, RefusesBadRecords) {
  ASSERT_TRUE(plugin().create != nullptr && plugin().destroy != nullptr);
  EXPECT_EQ(plugin().create(nullptr), nullptr);
  // The target 0 is valid, as later cases show, so the refusal comes from the frame rate.
  EXPECT_EQ(plugin().Make(0, 0), nullptr);
  EXPECT_EQ(plugin().Make(0, -5), nullptr);
  plugin().destroy(nullptr);
}

TEST(ScreenGrab, WholeScreenAnnouncesFirstAndLeavesOutExcludedTitles) {
  Desk desk;
  ASSERT_TRUE(desk.ok());
  // Green spans 40..280 by 40..240 and the red board lies on it at 100..200 by 100..180. Pixel
  // (150, 140) is therefore green only if the board is left out of the picture.
  desk.Solid(40, 40, 240, 200, kGreen);
  Window board = desk.Solid(100, 100, 100, 80, kRed);
  desk.SetTitle(board, "DrawingBoardTool");
  Window board2 = desk.Solid(600, 100, 100, 80, kBlue);
  desk.SetTitle(board2, "\xE7\x94\xBB\xE5\x9B\xBE\xE6\x9D\xBF");  // the drawing board's GBK-era title
  desk.Solid(900, 100, 100, 80, kYellow);

  IZRMediaCapture* capture = plugin().Make(0);
  ASSERT_NE(capture, nullptr);
  // Starting from -1 shows that the call really writes the zeros. They hold only before the
  // process's first capture, which is why this case must run ahead of the other captures.
  int w = -1, h = -1;
  capture->GetActualParam(&w, &h);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(capture->SetMediaCallback(nullptr), -10001);
  Sink sink;
  ASSERT_EQ(capture->SetMediaCallback(&sink), 0);
  EXPECT_EQ(capture->SetTimePointCallback(nullptr), 0);
  EXPECT_EQ(capture->SetTimePointCallback(&OnTimePoint), 0);
  ASSERT_EQ(capture->Start(), 0);
  ASSERT_TRUE(sink.WaitFor([](const std::vector<Event>& e) {
    return PicturesOfSize(e, kScreenW, kScreenH) >= 3;
  }));
  ASSERT_EQ(capture->Stop(), 0);
  EXPECT_GE(g_capturedPoints.load(), 3) << "a time point for each picture";

  std::vector<Event> events = sink.Events();
  ASSERT_EQ(events[0].type, 1) << "the size comes before any picture";
  EXPECT_EQ(events[0].width, kScreenW);
  EXPECT_EQ(events[0].height, kScreenH);
  EXPECT_EQ(sink.BadCalls(), 0);
  capture->GetActualParam(&w, &h);
  EXPECT_EQ(w, kScreenW);
  EXPECT_EQ(h, kScreenH);

  // I420 takes 1280 * 720 * 3 / 2 = 1382400 bytes, and a 14-byte trailer makes 1382414. The
  // trailer is an 8-byte time stamp followed by six zero bytes.
  const size_t length = size_t(kScreenW) * kScreenH * 3 / 2 + 14;
  int64_t previous = 0;
  for (const Event& e : events) {
    if (e.type != 0) continue;
    ASSERT_EQ(e.data.size(), length);
    int64_t stamp = 0;
    // The stamp is little-endian, so the loop starts at its highest byte: bytes 10 27 and six
    // zeros (hex) give 0x2710, or 10000.
    for (int i = 7; i >= 0; --i) stamp = stamp << 8 | e.data[length - 14 + i];
    EXPECT_GT(stamp, previous) << "time stamps rise";
    previous = stamp;
    for (size_t i = length - 6; i < length; ++i) EXPECT_EQ(e.data[i], 0) << "byte " << i;
  }
  const Event* last = LastPicture(events);
  EXPECT_TRUE(Near(PixelAt(*last, kScreenW, kScreenH, 60, 60), kGreen, "uncovered window"));
  EXPECT_TRUE(Near(PixelAt(*last, kScreenW, kScreenH, 150, 140), kGreen, "under the drawing board"));
  EXPECT_TRUE(Near(PixelAt(*last, kScreenW, kScreenH, 950, 140), kYellow, "other window"));
  Yuv under_board2 = PixelAt(*last, kScreenW, kScreenH, 650, 140);
  // Only the root window lies under this board, so the check is just that its blue does not show.
  EXPECT_FALSE(Near(under_board2, kBlue, "second drawing board"));
}

TEST(ScreenGrab, TargetLeavesOutCoveringWindowsAndKeepsItsOwn) {
  Desk desk;
  ASSERT_TRUE(desk.ok());
  Window target = desk.Make(100, 100, 400, 300, kRed, kGreen, kBlue, kYellow);
  desk.Solid(300, 80, 260, 340, kWhite);  // covers the right half, unrelated
  // In the target's coordinates this covers 40..120 by 30..90. The top left quadrant's centre
  // (100, 75) falls inside it, so red is probed lower, at (100, 120).
  Window own = desk.Solid(140, 130, 80, 60, kMagenta);
  XSetTransientForHint(desk.display(), own, target);
  // The capture reads the server over another connection, so the hint must have been processed
  // before it starts.
  XSync(desk.display(), False);

  avtest::LogCapture log;
  IZRMediaCapture* capture = plugin().Make(target);
  ASSERT_NE(capture, nullptr);
  Sink sink;
  capture->SetMediaCallback(&sink);
  ASSERT_EQ(capture->Start(), 0);
  ASSERT_TRUE(sink.WaitFor([](const std::vector<Event>& e) { return PicturesOfSize(e, 400, 300) >= 2; }));
  {
    std::vector<Event> events = sink.Events();
    ASSERT_EQ(events[0].type, 1);
    const Event& p = *LastPicture(events);
    ASSERT_EQ(p.data.size(), 400u * 300 * 3 / 2 + 14);
    EXPECT_TRUE(Near(PixelAt(p, 400, 300, 100, 120), kRed, "top left"));
    EXPECT_TRUE(Near(PixelAt(p, 400, 300, 300, 75), kGreen, "top right, covered"));
    EXPECT_TRUE(Near(PixelAt(p, 400, 300, 100, 225), kBlue, "bottom left"));
    EXPECT_TRUE(Near(PixelAt(p, 400, 300, 300, 225), kYellow, "bottom right, covered"));
    EXPECT_TRUE(Near(PixelAt(p, 400, 300, 80, 60), kMagenta, "transient window"));
  }

  // A new size is announced before any picture of it.
  XResizeWindow(desk.display(), target, 300, 200);
  XSync(desk.display(), False);
  ASSERT_TRUE(sink.WaitFor([](const std::vector<Event>& e) { return PicturesOfSize(e, 300, 200) >= 2; }));
  {
    // Checks both directions: no picture of 90014 bytes before the 300x200 notice, and no picture
    // of another length after it.
    bool announced = false;
    for (const Event& e : sink.Events()) {
      if (e.type == 1 && e.width == 300 && e.height == 200) announced = true;
      if (e.type == 0 && e.data.size() == 300u * 200 * 3 / 2 + 14) {
        EXPECT_TRUE(announced);
      }
      if (e.type == 0 && announced) {
        EXPECT_EQ(e.data.size(), 300u * 200 * 3 / 2 + 14);
      }
    }
  }

  // The target destroyed under the capture: capture ends quietly.
  desk.Destroy(target);
  ASSERT_TRUE(Eventually([&] { return log.count("target window is gone") > 0; }));
  // Stop still succeeds when the capture has already ended by itself.
  EXPECT_EQ(capture->Stop(), 0);
}

struct SizeCase {
  const char* what;
  int x, y, w, h;
  bool maximised;
  int want_w, want_h;
};

// Sizes come out even, as I420's halved chroma planes need. At x = 10 there is room to grow 501 to
// 502; at x = 779 the window ends exactly at 1280, so it shrinks to 500. The work area ends at 720
// - 40 = 680, which cuts a 700-high window only when it is maximised.
TEST(ScreenGrab, TargetSizes) {
  const SizeCase cases[] = {
      {"501 wide elsewhere gains a column", 10, 10, 501, 201, false, 502, 202},
      {"501 wide at the right edge loses a column", kScreenW - 501, 10, 501, 200, false, 500, 200},
      {"maximised: cut at the work area", 0, 0, kScreenW, 700, true, kScreenW, 680},
      {"not maximised: not cut", 0, 0, kScreenW, 700, false, kScreenW, 700},
  };
  Desk desk;
  ASSERT_TRUE(desk.ok());
  // A 40-pixel strip at the bottom outside the work area.
  desk.SetLongs(desk.root(), "_NET_WORKAREA", XA_CARDINAL, {0, 0, kScreenW, kScreenH - 40});
  for (const SizeCase& c : cases) {
    Window target = desk.Solid(c.x, c.y, c.w, c.h, kGreen);
    if (c.maximised)
      desk.SetLongs(target, "_NET_WM_STATE", XA_ATOM,
                    {long(desk.Intern("_NET_WM_STATE_MAXIMIZED_VERT")),
                     long(desk.Intern("_NET_WM_STATE_MAXIMIZED_HORZ"))});
    IZRMediaCapture* capture = plugin().Make(target);
    Sink sink;
    capture->SetMediaCallback(&sink);
    capture->Start();
    bool got = sink.WaitFor([](const std::vector<Event>& e) { return !e.empty(); });
    // Stopped before the assertion, which may leave the function and destroy the sink.
    capture->Stop();
    ASSERT_TRUE(got) << c.what;
    Event first = sink.Events()[0];
    EXPECT_EQ(first.type, 1) << c.what;
    EXPECT_EQ(first.width, c.want_w) << c.what;
    EXPECT_EQ(first.height, c.want_h) << c.what;
    desk.Destroy(target);
  }
}

TEST(ScreenGrab, UnmappedOrOffScreenTargetGivesNoPictures) {
  Desk desk;
  ASSERT_TRUE(desk.ok());
  Window unmapped = desk.Make(10, 10, 100, 100, kRed, kRed, kRed, kRed, false);
  // Its left edge is at 1290, past the 1280-wide screen, so it is mapped but no part of it can
  // show.
  Window off = desk.Solid(kScreenW + 10, 10, 100, 100, kRed);
  for (Window target : {unmapped, off}) {
    avtest::LogCapture log;
    IZRMediaCapture* capture = plugin().Make(target);
    Sink sink;
    capture->SetMediaCallback(&sink);
    capture->Start();
    // The conversion thread says so once it waited 3 s for an image.
    bool waited = Eventually([&] { return log.count("Can't get data") > 0; });
    capture->Stop();
    EXPECT_TRUE(waited);
    // Not even a size notice is sent for such a target.
    EXPECT_TRUE(sink.Events().empty());
  }
}

TEST(ScreenGrab, RepeatedCyclesAndTheSameObject) {
  IZRMediaCapture* first = plugin().Make(0);
  Sink sink;
  first->SetMediaCallback(&sink);
  for (int i = 0; i < 4; ++i) {
    // Otherwise a picture from an earlier round would satisfy the wait below.
    sink.Clear();
    ASSERT_EQ(first->Start(), 0);
    // Even rounds stop after a picture has arrived, odd rounds stop right after Start, so both
    // timings are covered.
    if (i % 2 == 0) {
      ASSERT_TRUE(sink.WaitFor([](const std::vector<Event>& e) { return LastPicture(e) != nullptr; }));
    }
    ASSERT_EQ(first->Stop(), 0);
  }
  plugin().destroy(first);
  // Destroying does not end the process's one object: the next create gives the same pointer.
  EXPECT_EQ(plugin().Make(0), first);
  plugin().destroy(first);
}

// AvCore's capture loader binds "DesktopCaptureEx" to this plug-in.
TEST(ScreenGrab, TheCaptureLoaderGivesThePluginsObject) {
  avcore::SetConfiguredPluginDirectory(SCREENGRAB_PLUGIN_BASE);
  VideoCaptureCreateParam p{};
  p.fps = 15;
  p.streamID = 7;
  std::strcpy(p.deviceName, "DesktopCaptureEx");
  IZRMediaCapture* capture = avcore::ZRMediaCaptureFactory::CreateVideoCapture(&p);
  ASSERT_NE(capture, nullptr);
  // As the object is one per process, equal pointers show that the loader reached this same
  // library.
  EXPECT_EQ(capture, plugin().Make(0));
  Sink sink;
  capture->SetMediaCallback(&sink);
  ASSERT_EQ(capture->Start(), 0);
  EXPECT_TRUE(sink.WaitFor([](const std::vector<Event>& e) { return LastPicture(e) != nullptr; }));
  // The capture is still running here, so this covers destroying it without a Stop first.
  avcore::ZRMediaCaptureFactory::DestroyVideoCapture(capture, "DesktopCaptureEx");
  avcore::SetConfiguredPluginDirectory("");
}

TEST(ScreenGrab, StopAfterAFailedSetUpReturns) {
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  setenv("DISPLAY", ":4093", 1);  // no server there
  IZRMediaCapture* capture = plugin().Make(0);
  ASSERT_NE(capture, nullptr);
  Sink sink;
  capture->SetMediaCallback(&sink);
  // Start reports success even with no server to connect to; the failure shows only in that no
  // events arrive.
  EXPECT_EQ(capture->Start(), 0);
  EXPECT_EQ(capture->Stop(), 0);
  EXPECT_TRUE(sink.Events().empty());
  setenv("DISPLAY", display.c_str(), 1);
}

}  // namespace
