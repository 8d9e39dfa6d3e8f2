// The video render through the plug-in's exports, drawing into real X
// windows on the test display (Xvfb with Mesa), read back with XGetImage.
#include <gtest/gtest.h>

#include <filesystem>
#include <libyuv/convert.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "plugin/winrender/tests/plugin_exports.h"
#include "plugin/winrender/tests/test_files.h"
#include "plugin/winrender/tests/x_test_window.h"

namespace winrender::testing {
namespace {

// Any two of these five differ by 170 or more in at least one channel, far beyond kTolerance, so a
// misplaced colour is not taken for the right one.
const Rgb kRed{200, 30, 30}, kGreen{30, 200, 30}, kBlue{30, 30, 200}, kWhite{220, 220, 220};
const Rgb kBlack{0, 0, 0};
// Leaves room for rounding on the way through I420 and back. The no-video grey is just 21 levels
// from black, so a tolerance that wide would no longer tell those two apart.
constexpr int kTolerance = 18;

// An I420 picture (with 8 spare bytes behind it for a timestamp) painted
// by a function of the pixel position.
std::vector<uint8_t> i420_of(int w, int h, const std::function<Rgb(int, int)>& paint) {
  std::vector<uint8_t> argb(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      Rgb c = paint(x, y);
      uint8_t* p = &argb[(size_t(y) * w + x) * 4];
      // libyuv names ARGB by the 32-bit word; in memory the bytes run blue, green, red, alpha.
      p[0] = uint8_t(c.b);
      p[1] = uint8_t(c.g);
      p[2] = uint8_t(c.r);
      p[3] = 255;
    }
  }
  // Both sides must be even, since the chroma planes are w / 2 by h / 2. For 320 x 240 that is
  // 76800 + 2 * 19200 = 115200 bytes, and 115208 with the spare ones, which start as zero.
  std::vector<uint8_t> i420(size_t(w) * h * 3 / 2 + 8);
  uint8_t* y = i420.data();
  uint8_t* u = y + size_t(w) * h;
  uint8_t* v = u + size_t(w) * h / 4;
  libyuv::ARGBToI420(argb.data(), w * 4, y, w, u, w / 2, v, w / 2, w, h);
  return i420;
}

std::vector<uint8_t> quadrants(int w, int h) {
  return i420_of(w, h, [&](int x, int y) {
    // For 64 x 64 the split falls at 32, an even position, so no 2 x 2 chroma block mixes two
    // colours.
    bool right = x >= w / 2, bottom = y >= h / 2;
    return bottom ? (right ? kWhite : kBlue) : (right ? kGreen : kRed);
  });
}

VideoRenderCreateParam record_for(const XTestWindow& window, int stream_id = 150, int mirror = 0,
                                  int aspx = -2, int aspy = -2) {
  // The defaults ask for fill and crop (-2, -2), which leaves no black bars. The 320 x 240 here
  // does not bind the input: several tests feed pictures of other sizes.
  VideoRenderCreateParam param{};
  param.width = 320;
  param.height = 240;
  param.frameRate = 25;
  param.displayWindow = window.id();
  param.streamID = stream_id;
  param.isMirror = mirror;
  param.aspx = aspx;
  param.aspy = aspy;
  return param;
}

class VideoRender : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // display or a loaded plug-in.
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the xvfb test service";
    plugin_ = PluginExports::load();
  }

  // A started render on `window`; the test destroys it with finish().
  IZRMediaRender* start(const VideoRenderCreateParam& param) {
    IZRMediaRender* render = plugin_.create_video(&param);
    // EXPECT, because an ASSERT cannot be used in a function that returns a value. The caller gets
    // null when creation failed and has to check for it.
    EXPECT_NE(render, nullptr);
    if (render != nullptr) {
      EXPECT_EQ(render->Start(), 0);
    }
    return render;
  }
  // For a started render: Stop comes before the destroy, and null is let through.
  void finish(IZRMediaRender* render) {
    if (render == nullptr) return;
    EXPECT_EQ(render->Stop(), 0);
    plugin_.destroy_video(render);
  }
  void expect_colour(XTestWindow& window, int x, int y, const Rgb& expected, const char* what) {
    Rgb seen;
    // Drawing happens on the render's own thread, so the pixel is waited for rather than read
    // once.
    EXPECT_TRUE(window.wait_for(x, y, expected, kTolerance, &seen))
        << what << " at (" << x << ", " << y << "): expected " << to_string(expected) << ", saw "
        << to_string(seen);
  }

  PluginExports plugin_;
};

// A picture fills the window; with no new picture to draw, it comes back
// into a window that lost its content, and fills it again when it grew (the
// drawable made for the new size holds nothing yet).
TEST_F(VideoRender, ASolidPictureFillsTheWindowAndComesBackWhenItsContentIsLost) {
  XTestWindow window(160, 120);
  ASSERT_TRUE(window.ok());
  IZRMediaRender* render = start(record_for(window));
  ASSERT_NE(render, nullptr);
  auto picture = i420_of(320, 240, [](int, int) { return kRed; });
  // The length leaves out the 8 spare bytes, as this form takes the timestamp as an argument.
  ASSERT_EQ(render->InputMediaFrame(picture.data(), int(picture.size() - 8), int64_t(0), 320, 240), 0);
  expect_colour(window, 80, 60, kRed, "centre");
  expect_colour(window, 2, 2, kRed, "corner");
  // The cases share one window and depend on their order: the last one probes the size the third
  // one set. (220, 170) lies outside the first 160 x 120, so red there shows that the larger area
  // was filled.
  struct Case {
    const char* what;
    std::function<void()> act;
    int x, y;
  } cases[] = {
      {"cleared with an expose", [&] { window.clear(); }, 80, 60},
      {"unmapped and mapped again", [&] { window.unmap(); window.map(); }, 80, 60},
      {"made larger", [&] { window.resize(240, 180); }, 220, 170},
      {"cleared after growing", [&] { window.clear(); }, 220, 170},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    expect_colour(window, c.x, c.y, kRed, c.what);
    expect_colour(window, 2, 2, kRed, c.what);
  }
  finish(render);
}

TEST_F(VideoRender, OrientationAndMirrorPlaceTheQuadrants) {
  // The colours are those expected on screen. An orientation of 90 turns the picture a quarter
  // counter-clockwise: green, at the source's top right, lands top left. Mirror 1 swaps left and
  // right.
  struct Case {
    int orientation;
    int mirror;
    Rgb top_left, top_right, bottom_left, bottom_right;
  } cases[] = {
      {0, 0, kRed, kGreen, kBlue, kWhite},
      {90, 0, kGreen, kWhite, kRed, kBlue},
      {180, 0, kWhite, kBlue, kGreen, kRed},
      {270, 0, kBlue, kRed, kWhite, kGreen},
      {0, 1, kGreen, kRed, kWhite, kBlue},
  };
  auto picture = quadrants(64, 64);
  for (const Case& c : cases) {
    SCOPED_TRACE("orientation " + std::to_string(c.orientation) + " mirror " +
                 std::to_string(c.mirror));
    // A new window for each case, so colours left by the one before cannot satisfy the checks.
    XTestWindow window(200, 200);
    ASSERT_TRUE(window.ok());
    IZRMediaRender* render = start(record_for(window, 150, c.mirror));
    ASSERT_NE(render, nullptr);
    EXPECT_EQ(render->SetVideoOrientation(c.orientation, 0), 0);
    // Through the trailer-stamped input: picture, then its timestamp.
    int64_t stamp = 1;
    // memcpy, because the trailer's place in the byte buffer need not be aligned for an int64.
    std::memcpy(picture.data() + picture.size() - 8, &stamp, 8);
    // A length of 0 is accepted in this form, while a positive length too short for the picture
    // and its trailer is refused (see InputsCheckSizesAndLengths).
    ASSERT_EQ(render->InputMediaFrame(picture.data(), 0, 64, 64), 0);
    // A square picture fills the square window uncropped, so the quadrants meet at 100 and the
    // points at 50 and 150 are their centres.
    expect_colour(window, 50, 50, c.top_left, "top left");
    expect_colour(window, 150, 50, c.top_right, "top right");
    expect_colour(window, 50, 150, c.bottom_left, "bottom left");
    expect_colour(window, 150, 150, c.bottom_right, "bottom right");
    finish(render);
  }
}

TEST_F(VideoRender, AspectModesPlaceThePicture) {
  // 64 x 36: an 8-column red band on the left, green elsewhere.
  auto picture = i420_of(64, 36, [](int x, int) { return x < 8 ? kRed : kGreen; });
  struct Point {
    int x, y;
    Rgb colour;
  };
  // The window is 200 x 200. Stretched, the red band is 8 / 64 * 200 = 25 wide, so x 10 is red.
  // Fitted, the picture is 200 x 112.5 with bars of about 44 above and below: y 10 is black, and
  // the band still shows at x 3.
  struct Case {
    const char* name;
    int aspx, aspy;
    // The 4:3 box is 200 x 150 with bars of 25, so y 35 is green where the plain fit would be
    // black. Filling scales by 200 / 36 to a width of about 356 and cuts some 78 from each side;
    // the band is about 44 wide there and vanishes, so x 10 is green.
    std::vector<Point> points;
  } cases[] = {
      {"stretch", -1, -1, {{10, 100, kRed}, {100, 5, kGreen}}},
      {"fit", 0, 0, {{100, 10, kBlack}, {100, 100, kGreen}, {3, 100, kRed}}},
      {"box 4:3", 4, 3, {{100, 10, kBlack}, {100, 35, kGreen}}},
      {"fill and crop", -2, -2, {{10, 100, kGreen}, {100, 5, kGreen}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XTestWindow window(200, 200);
    ASSERT_TRUE(window.ok());
    IZRMediaRender* render = start(record_for(window, 150, 0, c.aspx, c.aspy));
    ASSERT_NE(render, nullptr);
    ASSERT_EQ(render->InputMediaFrame(picture.data(), int(picture.size() - 8), int64_t(0), 64, 36), 0);
    for (const Point& p : c.points) expect_colour(window, p.x, p.y, p.colour, c.name);
    finish(render);
  }
}

TEST_F(VideoRender, NoticeAndDefaultPicturesWhileNoVideoArrives) {
  std::string dir = make_temp_dir();
  std::string path = dir + "/default.png";
  ASSERT_TRUE(write_png(path, 33, 21, kBlue.r, kBlue.g, kBlue.b));  // odd sides too

  XTestWindow window(160, 90);
  ASSERT_TRUE(window.ok());
  VideoRenderCreateParam param = record_for(window);
  IZRMediaRender* render = plugin_.create_video(&param);
  ASSERT_NE(render, nullptr);
  // Started with no picture handed in. Luma 34 in video range becomes (34 - 16) * 255 / 219, about
  // 21, the grey expected next.
  ASSERT_EQ(render->Start(), 0);
  // The built-in no-video picture: a dark grey field (luma 34).
  expect_colour(window, 3, 3, Rgb{21, 21, 21}, "no-video picture");

  // Kinds 1 and 2 change nothing; kind 0 sets the default picture once.
  EXPECT_EQ(render->SetDefaultPicture(1, path.c_str()), 0);
  EXPECT_EQ(render->SetDefaultPicture(0, path.c_str()), 0);
  // Also returns 0, though no such file exists, so the return value does not tell whether a
  // picture was taken. The blue expected next shows that the first one stayed.
  EXPECT_EQ(render->SetDefaultPicture(0, "/no/such/file.png"), 0);
  expect_colour(window, 80, 45, kBlue, "default picture");

  auto picture = i420_of(64, 36, [](int, int) { return kRed; });
  ASSERT_EQ(render->InputMediaFrame(picture.data(), int(picture.size() - 8), int64_t(0), 64, 36), 0);
  expect_colour(window, 80, 45, kRed, "video");

  // The local-bandwidth notice (mid grey, luma 110) until the next picture.
  EXPECT_EQ(render->NotifyStopReceiving(0), 0);
  // Luma 110 becomes (110 - 16) * 255 / 219, about 109.
  expect_colour(window, 80, 3, Rgb{109, 109, 109}, "notice 0");
  ASSERT_EQ(render->InputMediaFrame(picture.data(), int(picture.size() - 8), int64_t(40), 64, 36), 0);
  expect_colour(window, 80, 45, kRed, "video again");
  finish(render);
  // With an error_code, a failed clean-up does not throw and leaves the test's result alone.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// Columns of row y of the window darker than the notices' grey field and
// disc: the caption's strokes.
std::vector<int> dark_columns(XTestWindow& window, int width, int y) {
  std::vector<int> columns;
  for (int x = 0; x < width; ++x) {
    // One channel is enough, as the field is grey: 109 in each channel for the notices. The
    // no-video field, at 21, would count as dark.
    if (window.pixel(x, y).g < 50) columns.push_back(x);
  }
  return columns;
}

// Reads row y until `done` holds for its dark columns or 10 s passed.
std::vector<int> wait_for_row(XTestWindow& window, int width, int y,
                              const std::function<bool(const std::vector<int>&)>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::vector<int> columns = dark_columns(window, width, y);
    // On a timeout the last reading is returned although `done` does not hold, so callers check
    // the result again.
    if (done(columns) || std::chrono::steady_clock::now() > deadline) return columns;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST_F(VideoRender, NoticesShowTheirCaptions) {
  // Half the notices' size: the caption's middle row is near y 273.
  XTestWindow window(640, 360);
  ASSERT_TRUE(window.ok());
  IZRMediaRender* render = start(record_for(window));
  ASSERT_NE(render, nullptr);
  constexpr int kRow = 273;
  EXPECT_EQ(render->NotifyStopReceiving(0), 0);
  // The notice's field has to be up before the row is read: the no-video field is itself below the
  // limit of 50, and its columns would pass for caption strokes.
  expect_colour(window, 3, 3, Rgb{109, 109, 109}, "notice 0");
  std::vector<int> local =
      wait_for_row(window, 640, kRow, [](const std::vector<int>& c) { return c.size() > 20; });
  // Fatal, because front() and back() below need a column to read.
  ASSERT_GT(local.size(), 20u);
  // The caption has to sit around the middle of the 640 columns, with its strokes between 170 and
  // 470.
  EXPECT_GT(local.front(), 320 - 150);
  EXPECT_LT(local.back(), 320 + 150);

  EXPECT_EQ(render->NotifyStopReceiving(1), 0);
  // The old caption may still be on screen after the call, so the wait also asks for a row that
  // differs from the first notice's.
  std::vector<int> remote = wait_for_row(
      window, 640, kRow, [&](const std::vector<int>& c) { return c.size() > 20 && c != local; });
  EXPECT_GT(remote.size(), 20u);
  EXPECT_NE(remote, local);
  finish(render);
}

TEST_F(VideoRender, CreationRefusesBadRecordsAndWindows) {
  EXPECT_EQ(plugin_.create_video(nullptr), nullptr);
  XTestWindow window(64, 64);
  ASSERT_TRUE(window.ok());
  struct Case {
    const char* name;
    std::function<void(VideoRenderCreateParam&)> change;
  } cases[] = {
      {"odd width", [](VideoRenderCreateParam& p) { p.width = 321; }},
      {"zero height", [](VideoRenderCreateParam& p) { p.height = 0; }},
      {"negative width", [](VideoRenderCreateParam& p) { p.width = -320; }},
      {"no window", [](VideoRenderCreateParam& p) { p.displayWindow = 0; }},
      {"not a window", [](VideoRenderCreateParam& p) { p.displayWindow = 0x7ffff1; }},
  };
  for (const Case& c : cases) {
    // Starts from a good record on a live window each time, so a refusal comes from the one field
    // the case changes.
    VideoRenderCreateParam param = record_for(window);
    c.change(param);
    EXPECT_EQ(plugin_.create_video(&param), nullptr) << c.name;
  }
}

TEST_F(VideoRender, InputsCheckSizesAndLengths) {
  XTestWindow window(64, 64);
  ASSERT_TRUE(window.ok());
  VideoRenderCreateParam param = record_for(window);
  IZRMediaRender* render = plugin_.create_video(&param);
  ASSERT_NE(render, nullptr);
  // Longer than the refused oversizes need: 4098 x 2160 takes 13277520 bytes and this holds
  // 13283336. Those refusals therefore come from the size limits and not from a short buffer.
  std::vector<uint8_t> big(size_t(4096) * 2162 * 3 / 2 + 8, 16);
  const uint8_t* p = big.data();
  int n = int(big.size());
  // Upper bounds on every input.
  EXPECT_EQ(render->InputMediaFrame(p, n, int64_t(0), 4097, 2160), 1);
  EXPECT_EQ(render->InputMediaFrame(p, n, int64_t(0), 4096, 2161), 1);
  // 4098 is even, so this one is refused for its width alone.
  EXPECT_EQ(render->InputMediaFrame(p, n, 4098, 2160), 1);
  EXPECT_EQ(render->InputNewestMediaFrame(p, n, 0, 4097, 2160), 1);
  EXPECT_EQ(render->InputMediaFrame(p, n, 4097, 2160, int16_t(0), int16_t(0), int16_t(0)), 1);
  // The largest size allowed, exactly on both limits.
  EXPECT_EQ(render->InputMediaFrame(p, n, int64_t(0), 4096, 2160), 0);
  // Sizes that are not positive and even, null pictures, short lengths.
  EXPECT_EQ(render->InputMediaFrame(p, n, int64_t(0), 0, 240), 1);
  EXPECT_EQ(render->InputMediaFrame(p, n, int64_t(0), 321, 240), 1);
  EXPECT_EQ(render->InputMediaFrame(p, n, 0, 240), 1);
  EXPECT_EQ(render->InputMediaFrame(p, n, 320, 241), 1);
  EXPECT_NE(render->InputMediaFrame(nullptr, -1, 0, 0), 0);
  EXPECT_EQ(render->InputMediaFrame(nullptr, n, int64_t(0), 320, 240), 1);
  // 76800 bytes cover the luma plane alone; the picture needs 115200.
  EXPECT_EQ(render->InputMediaFrame(p, 320 * 240, int64_t(0), 320, 240), 1);
  // Without a timestamp argument the 8-byte trailer is required, so 115200 bytes are too few and
  // 115208 on the next line are enough.
  EXPECT_EQ(render->InputMediaFrame(p, 320 * 240 * 3 / 2, 320, 240), 1);  // no timestamp
  EXPECT_EQ(render->InputMediaFrame(p, 320 * 240 * 3 / 2 + 8, 320, 240), 0);
  EXPECT_EQ(render->InputNewestMediaFrame(p, 100, 0, 320, 240), 1);
  EXPECT_EQ(render->InputNewestMediaFrame(p, n, 0, 320, 240), 0);
  EXPECT_EQ(render->SetFrameRate(0), 1);
  EXPECT_EQ(render->SetFrameRate(25), 0);
  // Three pictures were accepted above, so the destroy also has to deal with a render that took
  // pictures without a Start or a Stop.
  plugin_.destroy_video(render);  // never started
}

// Time points of drawn pictures, collected from the render's thread.
struct DrawnLog {
  // Guards both vectors: the render's thread appends while the test waits and reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<TimePointInfo> drawn;     // stage 2007
  std::vector<TimePointInfo> received;  // stage 2006
};
// Global because the callback is a plain function that gets no pointer of the caller's. Two tests
// write to it, so one that reads it has to clear it first.
DrawnLog g_log;

void on_time_point(const TimePointInfo* info) {
  // The record is copied under the lock, so nothing here relies on `info` after the call returns.
  std::lock_guard lock(g_log.mutex);
  (info->stage == 2007 ? g_log.drawn : g_log.received).push_back(*info);
  g_log.changed.notify_all();
}

TEST_F(VideoRender, PicturesStamped40msApartAreNeverDrawnEarly) {
  {
    std::lock_guard lock(g_log.mutex);
    g_log.drawn.clear();
    g_log.received.clear();
  }
  XTestWindow window(64, 64);
  ASSERT_TRUE(window.ok());
  IZRMediaRender* render = start(record_for(window, 150));
  ASSERT_NE(render, nullptr);
  // Set before the first picture goes in, so that no time point is missed.
  ASSERT_EQ(render->SetTimePointCallback(on_time_point, 150), 0);
  auto picture = i420_of(64, 64, [](int, int) { return kGreen; });
  constexpr int kCount = 10;
  // The render's clock is the monotonic one: picture i is due no earlier
  // than 40 * i ms after the first was handed over.
  int64_t handed_over = int64_t(plat::monotonic_ms());
  // The ten pictures go in back to back with stamps 1000 to 1360, so the spacing seen at drawing
  // comes from the render and not from the feeding.
  for (int i = 0; i < kCount; ++i)
    ASSERT_EQ(render->InputMediaFrame(picture.data(), int(picture.size() - 8), int64_t(1000 + 40 * i), 64, 64), 0);
  {
    std::unique_lock lock(g_log.mutex);
    ASSERT_TRUE(g_log.changed.wait_for(lock, std::chrono::seconds(20),
                                       [] { return g_log.drawn.size() >= kCount; }));
    // Each picture leaves one record here. The log files any stage other than 2007 under
    // `received`, which is why the stage is checked again in the loop.
    ASSERT_EQ(g_log.received.size(), size_t(kCount));
    for (int i = 0; i < kCount; ++i) {
      const TimePointInfo& d = g_log.drawn[size_t(i)];
      EXPECT_EQ(d.streamID, 150);
      EXPECT_EQ(d.frameTimestamp, 1000 + 40 * i);
      EXPECT_EQ(g_log.received[size_t(i)].stage, 2006);
      // Tests earliness alone: picture 9 may not come before 360 ms, but a slow machine may draw
      // it later without failing.
      EXPECT_GE(d.perfCounterMs - handed_over, 40 * i) << "picture " << i;
    }
  }
  finish(render);
}

TEST_F(VideoRender, AWindowDestroyedUnderARunningRenderEndsCleanly) {
  auto window = std::make_unique<XTestWindow>(120, 90);
  ASSERT_TRUE(window->ok());
  IZRMediaRender* render = start(record_for(*window));
  ASSERT_NE(render, nullptr);
  auto picture = i420_of(64, 48, [](int, int) { return kWhite; });
  std::atomic<bool> stop{false};
  std::atomic<int> fed{0};
  // From here on the producer alone writes to `picture`, putting a new stamp in its trailer each
  // round.
  std::thread producer([&] {
    for (int64_t ts = 0; !stop; ts += 40) {
      std::memcpy(picture.data() + picture.size() - 8, &ts, 8);
      // The result is not checked, since the window disappears while this runs. The length
      // includes the trailer this form reads.
      render->InputMediaFrame(picture.data(), int(picture.size()), 64, 48);
      ++fed;
      std::this_thread::yield();
    }
  });
  // Seeing white proves that the render is drawing before its window is taken away.
  expect_colour(*window, 60, 45, kWhite, "before destruction");
  window->destroy();
  // Another 200 pictures have to go in after the destruction, so the render is kept busy with its
  // window gone; an input call that blocked for good would hang the test here.
  int before = fed;
  while (fed < before + 200) std::this_thread::yield();
  stop = true;
  // Joined before finish(), because the producer still uses the render.
  producer.join();
  finish(render);
}

// The OpenGL set-up runs on the drawing thread: a window gone between
// Create and that set-up leaves a render that takes pictures and stops
// cleanly.
TEST_F(VideoRender, AWindowGoneBeforeTheOpenGlSetUpEndsCleanly) {
  auto window = std::make_unique<XTestWindow>(64, 48);
  ASSERT_TRUE(window->ok());
  // Made while the window exists; the record keeps the id, which stops being valid at destroy().
  const VideoRenderCreateParam param = record_for(*window);
  IZRMediaRender* render = plugin_.create_video(&param);
  ASSERT_NE(render, nullptr);
  window->destroy();
  ASSERT_EQ(render->Start(), 0);
  auto picture = i420_of(64, 48, [](int, int) { return kGreen; });
  // 100 pictures, and each has to be accepted although there is no window left to show it.
  for (int64_t ts = 0; ts < 100 * 40; ts += 40)
    EXPECT_EQ(render->InputMediaFrame(picture.data(), int(picture.size() - 8), ts, 64, 48), 0);
  finish(render);
}

TEST_F(VideoRender, CreateAndDestroyCyclesWhileFramesArrive) {
  XTestWindow window(96, 64);
  ASSERT_TRUE(window.ok());
  auto picture = i420_of(96, 64, [](int x, int) { return x < 48 ? kRed : kBlue; });
  // Cycles 0, 2 and 4 start the render. The odd ones do not, so pictures and notices also reach a
  // render that was created but not started.
  for (int cycle = 0; cycle < 6; ++cycle) {
    // A new stream id for each cycle, 101 to 106; the callback is registered under the same one.
    VideoRenderCreateParam param = record_for(window, 101 + cycle);
    IZRMediaRender* render = plugin_.create_video(&param);
    ASSERT_NE(render, nullptr);
    if (cycle % 2 == 0) {
      ASSERT_EQ(render->Start(), 0);
    }
    ASSERT_EQ(render->SetTimePointCallback(on_time_point, param.streamID), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> producers;
    // One thread for each way of passing the timestamp: as an argument, or in the trailer.
    for (int p = 0; p < 2; ++p) {
      producers.emplace_back([&, p] {
        // A copy for each thread, as the second one writes stamps into its buffer.
        std::vector<uint8_t> own = picture;
        for (int64_t ts = 0; !stop; ts += 40) {
          if (p == 0) {
            render->InputMediaFrame(own.data(), int(own.size() - 8), ts, 96, 64);
          } else {
            std::memcpy(own.data() + own.size() - 8, &ts, 8);
            render->InputMediaFrame(own.data(), 0, 96, 64);
          }
          // Stamps rise by 40, so this is every tenth picture, the first included. Thread 0 raises
          // notice 0 and thread 1 notice 1.
          if (ts % 400 == 0) render->NotifyStopReceiving(p);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let frames flow
    stop = true;
    // Both producers must be done before Stop and destroy, since they call into the render through
    // a bare pointer.
    for (auto& t : producers) t.join();
    // Stop is paired with Start; the odd cycles go straight to the destroy.
    if (cycle % 2 == 0) {
      EXPECT_EQ(render->Stop(), 0);
    }
    plugin_.destroy_video(render);
  }
}

}  // namespace
}  // namespace winrender::testing

