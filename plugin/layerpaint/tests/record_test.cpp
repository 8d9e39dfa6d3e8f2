// A document render's record under Xvfb, through the real render and
// record: a record registered while the render runs records from its next
// picture and nothing after it is taken off; the pictures of a changing
// document reach it at most at its frame rate. Tests wait for pictures; the
// period is checked on the pictures' arrival stamps, as a receiving stream
// would stamp them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "plugin/layerpaint/layer_render.h"
#include "plugin/layerpaint/tests/layout_items.h"
#include "plugin/snapwriter/tests/picture_sink.h"
#include "plugin/winrender/tests/x_test_window.h"

namespace layerpaint {
namespace {

using snaptest::PictureSink;
using testing::item;
using winrender::testing::XTestWindow;

constexpr int kW = 320, kH = 240;
constexpr auto kLimit = std::chrono::seconds(10);  // a failure bound, not a figure
constexpr int kRecordFps = 10;                     // what the document render asks of its record

struct Document {
  Document() : window(kW, kH) {}
  bool start() {
    if (!window.ok()) return false;
    VideoRenderCreateParam p{};
    p.width = kW;
    p.height = kH;
    p.displayWindow = window.id();
    const VirtualLayerInfo canvas = item(1, kW, kH, kFmtI420, 0, 0, kW, kH, 1);
    if (render.InitRender(&p) != 0 || render.SetVirtualLayerInfo(kW, kH, &canvas, 1) != 0 ||
        render.Start() != 0) {
      return false;
    }
    // A layer never drawn on is not recorded.
    DrawElementParam line = testing::line_element(1, {0, 20}, {100, 20}, 6);
    render.DrawElement(&line);
    return true;
  }
  // A grey picture of the document.
  void show(uint8_t luma, int64_t stamp) {
    std::vector<uint8_t> picture(size_t(kW) * kH * 3 / 2, 128);
    std::fill(picture.begin(), picture.begin() + kW * kH, luma);
    render.InputMediaFrame(picture.data(), int(picture.size()), stamp, kW, kH);
  }
  bool rest() { return render.pass_watch().wait_idle(render.request_look(), kLimit); }
  ~Document() {
    render.SetCallback(nullptr);
    render.Stop();
    render.ReleaseRender();
  }

  XTestWindow window;
  ZRVirtualLayerRender render;
};

// Whether a record picture shows the grey picture `luma` away from the ink.
bool shows(const std::vector<uint8_t>& picture, int luma) {
  return picture.size() >= size_t(kW) * kH && std::abs(picture[size_t(200) * kW + 200] - luma) < 8;
}

TEST(LayerRecord, ARecordRegisteredWhileTheRenderRunsRecordsFromItsNextPicture) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the xvfb test service";
  PictureSink sink;  // outlives the render
  Document d;
  ASSERT_TRUE(d.start());
  d.show(60, 1);
  ASSERT_TRUE(d.rest());

  ASSERT_EQ(d.render.SetCallback(&sink), 0);
  d.show(160, 2);
  EXPECT_GE(sink.wait_for_picture(0, [](const auto& p) { return shows(p, 160); }), 0)
      << "the next picture never reached the record";

  // Taken off: no picture after the call returned.
  ASSERT_EQ(d.render.SetCallback(nullptr), 0);
  const size_t stopped = sink.count();
  d.show(90, 3);
  ASSERT_TRUE(d.rest());
  EXPECT_EQ(sink.count(), stopped) << "pictures after the record was taken off";

  // Registered again: from the next picture on, nothing from before.
  ASSERT_EQ(d.render.SetCallback(&sink), 0);
  d.show(200, 4);
  ASSERT_TRUE(sink.wait_for(stopped + 1));
  EXPECT_TRUE(shows(sink.pictures()[stopped], 200)) << "the first picture after registering again is stale";
}

TEST(LayerRecord, PicturesOfAChangingDocumentReachTheRecordAtMostAtItsFrameRate) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the xvfb test service";
  // The slack covers only the moment between the record's clock and the
  // sink's; a second hand-over within one period shows far below it.
  constexpr int64_t kSlackUs = 1000;
  constexpr int64_t kPeriodUs = int64_t(1000 / kRecordFps) * 1000;
  constexpr size_t kPictures = 8;
  PictureSink sink;  // outlives the render
  Document d;
  ASSERT_TRUE(d.start());
  ASSERT_EQ(d.render.SetCallback(&sink), 0);
  // Two pictures for every one the record hands over: the document changes
  // faster than the record takes it.
  int64_t stamp = 1;
  for (size_t n = 0; n < kPictures; ++n) {
    d.show(uint8_t(40 + 20 * n), stamp++);
    d.show(uint8_t(50 + 20 * n), stamp++);
    ASSERT_TRUE(sink.wait_for(n + 1)) << n;
  }
  EXPECT_GE(sink.shortest_spacing_us(), kPeriodUs - kSlackUs);
}

}  // namespace
}  // namespace layerpaint
