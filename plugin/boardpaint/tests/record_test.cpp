// A whiteboard's record under Xvfb, through the real render and record:
// - a record registered while the render already runs (as a capture-send
//   stream does when an export starts) records from its next picture, stops
//   when it is taken off and takes up the board as it is when registered
//   again;
// - pictures reach the record at most at its frame rate whether the board
//   changes or stands still, and a still board's picture is handed again
//   from the record's store, not copied or converted anew.
// Tests wait for pictures; the period is checked on the pictures' arrival
// stamps, as a receiving stream would stamp them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "plugin/boardpaint/board_render.h"
#include "plugin/snapwriter/tests/picture_sink.h"
#include "plugin/winrender/tests/x_test_window.h"

namespace boardpaint {
namespace {

using snaptest::PictureSink;
using winrender::testing::XTestWindow;

constexpr int kW = 320, kH = 180;
constexpr auto kLimit = std::chrono::seconds(10);  // a failure bound, not a figure
constexpr int kRecordFps = 15;                     // what the whiteboard asks of its record

enum class Role { kBoard, kCapture };

struct Board {
  explicit Board(Role r) : role(r), window(kW, 240) {}
  bool start() {
    if (!window.ok()) return false;
    VideoRenderCreateParam p{};
    p.width = role == Role::kBoard ? kW : 0;
    p.height = role == Role::kBoard ? kH : 0;
    p.displayWindow = window.id();
    if (render.InitRender(&p) != 0) return false;
    VirtualLayerInfo source{};
    source.sourceid = 1;
    source.srcW = source.dstW = kW;
    source.srcH = source.dstH = kH;
    source.fmt = 5;
    source.order = 1;
    return render.SetVirtualLayerInfo(kW, kH, &source, 1) == 0 && render.Start() == 0;
  }
  // A filled rectangle on the down layer.
  void ink(GEO_Rect r, uint32_t color) {
    DrawElementParam e = MakeDrawElement(ELEMENT_RECTANGLES);
    e.sourceId = 1;
    e.color = color;
    e.penWidth = 2;
    e.rectangles.fillType = 1;
    e.drawFlag = 1;
    e.transFlag = 1;  // board pixels
    e.rectangles.rect = r;
    render.DrawElement(&e);
  }
  // A grey captured picture (capture-send role).
  void capture(uint8_t luma) {
    std::vector<uint8_t> picture(size_t(kW) * kH * 3 / 2, 128);
    std::fill(picture.begin(), picture.begin() + kW * kH, luma);
    render.InputMediaFrame(picture.data(), int(picture.size()), kW, kH);
  }
  // Waits until the render thread drew what it had and rests.
  bool rest() { return render.pass_watch().wait_idle(render.request_look(), kLimit); }
  ~Board() {
    render.SetCallback(nullptr);
    render.Stop();
    render.ReleaseRender();
  }

  Role role;
  XTestWindow window;
  ZRWhiteBoardRender render;
};

// Luma of a record picture (kW x kH I420) at a point.
int luma(const std::vector<uint8_t>& picture, int x, int y) {
  return picture.size() >= size_t(kW) * kH ? picture[size_t(y) * kW + x] : -1;
}

const GEO_Rect kFirstInk{10, 10, 100, 80};
const GEO_Rect kLaterInk{150, 100, 250, 160};
bool inked(const std::vector<uint8_t>& picture, const GEO_Rect& r) {
  const int l = luma(picture, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
  return l >= 0 && l < 100;  // blue ink on white or on a light picture
}

TEST(BoardRecord, ARecordRegisteredWhileTheRenderRunsRecordsFromItsNextPicture) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the xvfb test service";
  for (const Role role : {Role::kBoard, Role::kCapture}) {
    SCOPED_TRACE(role == Role::kBoard ? "board" : "capture-send");
    PictureSink sink;  // outlives the render
    Board b(role);
    ASSERT_TRUE(b.start());
    b.ink(kFirstInk, 0xFF0000FF);
    if (role == Role::kCapture) b.capture(200);
    ASSERT_TRUE(b.rest());

    ASSERT_EQ(b.render.SetCallback(&sink), 0);
    ASSERT_TRUE(sink.wait_for(1)) << "nothing recorded after the registration";
    EXPECT_TRUE(inked(sink.pictures()[0], kFirstInk)) << "the first picture misses what was drawn before";
    if (role == Role::kCapture) {
      // The next captured picture is what the record shows under the board.
      b.capture(160);
      EXPECT_GE(sink.wait_for_picture(0, [](const auto& p) { return std::abs(luma(p, 300, 170) - 160) < 8; }), 0)
          << "the next captured picture never reached the record";
    }
    // Both of the record's buffers have held a picture.
    b.ink(kFirstInk, 0xFF0000FF);
    ASSERT_TRUE(sink.wait_for(3));

    // Taken off: no picture after the call returned, whatever is drawn.
    ASSERT_EQ(b.render.SetCallback(nullptr), 0);
    const size_t stopped = sink.count();
    b.ink(kLaterInk, 0xFF0000FF);
    if (role == Role::kCapture) b.capture(200);
    ASSERT_TRUE(b.rest());
    ASSERT_TRUE(b.rest());
    EXPECT_EQ(sink.count(), stopped) << "pictures after the record was taken off";

    // Registered again: the board as it is now, not what was left from
    // before the stop.
    ASSERT_EQ(b.render.SetCallback(&sink), 0);
    ASSERT_TRUE(sink.wait_for(stopped + 1));
    const std::vector<uint8_t> first_again = sink.pictures()[stopped];
    EXPECT_TRUE(inked(first_again, kLaterInk)) << "the first picture after registering again is stale";
    EXPECT_TRUE(inked(first_again, kFirstInk));
  }
}

enum class Change { kDrawing, kStill };

TEST(BoardRecord, PicturesReachTheRecordAtMostAtItsFrameRate) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the xvfb test service";
  // The slack covers only the moment between the record's clock and the
  // sink's; a second hand-over within one period shows far below it.
  constexpr int64_t kSlackUs = 1000;
  constexpr int64_t kPeriodUs = int64_t(1000 / kRecordFps) * 1000;
  constexpr size_t kPictures = 8;
  for (const Role role : {Role::kBoard, Role::kCapture}) {
    for (const Change change : {Change::kDrawing, Change::kStill}) {
      SCOPED_TRACE(std::string(role == Role::kBoard ? "board" : "capture-send") +
                   (change == Change::kDrawing ? ", drawing" : ", still"));
      PictureSink sink;  // outlives the render
      Board b(role);
      ASSERT_TRUE(b.start());
      if (role == Role::kCapture) b.capture(200);
      ASSERT_EQ(b.render.SetCallback(&sink), 0);
      b.ink(kFirstInk, 0xFF0000FF);
      ASSERT_TRUE(sink.wait_for(1));
      // From the first picture on: either a new stroke after every picture
      // (the board changes faster than the record takes it) or nothing.
      for (size_t n = 1; n <= kPictures; ++n) {
        if (change == Change::kDrawing) {
          const int x = int(10 + 20 * n);
          b.ink({x, 100, x + 10, 170}, 0xFF00FF00);
        }
        ASSERT_TRUE(sink.wait_for(n + 1)) << n;
      }
      EXPECT_GE(sink.shortest_spacing_us(), kPeriodUs - kSlackUs);
      if (change == Change::kStill) {
        // A still board's picture is handed again from the record's store.
        ASSERT_TRUE(b.rest());
        const auto stores = sink.stores();
        const auto pictures = sink.pictures();
        for (size_t i = 2; i < stores.size(); ++i) {
          EXPECT_EQ(stores[i], stores[1]) << i;
          EXPECT_EQ(pictures[i], pictures[1]) << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace boardpaint
