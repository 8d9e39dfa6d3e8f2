// A render with nothing new presents nothing: for every layout the render
// thread draws what changed and then sleeps, with or without a record fed.
// Each case lays out, starts, feeds one picture and one line, waits until
// the thread rests, then asks it to look again: the second look presents
// no frame. A render that redraws the same picture never rests and fails
// the wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "avcore/include/zr_media_callback.h"
#include "plugin/layerpaint/layer_render.h"
#include "plugin/layerpaint/tests/layout_items.h"
#include "plugin/winrender/tests/x_test_window.h"

namespace layerpaint {
namespace {

using testing::item;
using winrender::testing::XTestWindow;

constexpr int kW = 320, kH = 240;
constexpr auto kRestLimit = std::chrono::seconds(10);  // a failure bound, not a figure

class NullSink : public IZRMediaCallback {
 public:
  void OnMediaFrame(int, int, const uint8_t*, int) override {}
  void OnMRMediaFrame(int, int, const uint8_t*, int) override {}
};

struct IdleCase {
  const char* name;
  std::vector<VirtualLayerInfo> layout;
  int inked_source;   // the source the line is drawn on
  bool canvas_shown;  // a frame is presented before the render rests
};

const VirtualLayerInfo kCanvas = item(1, kW, kH, kFmtI420, 0, 0, kW, kH, 1);
const VirtualLayerInfo kHiddenCanvas = item(1, kW, kH, kFmtI420, 0, 0, 0, 0, 1);
const VirtualLayerInfo kSource3 = item(3, 160, 120, kFmtRgba, 0, 0, 160, 120, 2);
const VirtualLayerInfo kSource4 = item(4, 160, 120, kFmtRgba, 160, 120, 160, 120, 3);
const VirtualLayerInfo kHidden4 = item(4, 160, 120, kFmtRgba, 0, 0, 0, 0, 3);

const IdleCase kCases[] = {
    {"canvas alone", {kCanvas}, 1, true},
    {"one shown source", {kCanvas, kSource3}, 3, true},
    {"two shown sources", {kCanvas, kSource3, kSource4}, 4, true},
    {"a shown and a hidden source", {kCanvas, kSource3, kHidden4}, 4, true},
    {"only hidden sources", {kCanvas, kHidden4}, 4, true},
    {"canvas with a zero destination", {kHiddenCanvas, kSource3, kSource4}, 3, false},
    // Entries of no pixels are skipped: they leave no layer asking for a pass.
    {"a shown source of zero width", {kCanvas, item(3, 0, 120, kFmtRgba, 0, 0, 160, 120, 2)}, 3, true},
    {"a shown source of zero height", {kCanvas, item(3, 160, 0, kFmtRgba, 0, 0, 160, 120, 2)}, 3, true},
    {"two shown sources, one of zero size",
     {kCanvas, kSource3, item(4, 0, 0, kFmtRgba, 160, 120, 160, 120, 3)}, 3, true},
    {"a canvas of zero size", {item(1, 0, 0, kFmtI420, 0, 0, kW, kH, 1), kSource3, kSource4}, 3, false},
};


// Asks the render thread to look at everything and waits until it rests;
// the frames presented by then.
bool rest(ZRVirtualLayerRender& render, uint64_t* presents) {
  if (!render.pass_watch().wait_idle(render.request_look(), kRestLimit)) return false;
  *presents = render.pass_watch().presents();
  return true;
}

// One case; its failures end only this case.
void check_idle(const IdleCase& c, bool recorded) {
  const std::vector<uint8_t> picture(size_t(kW) * kH * 3 / 2, 120);
  XTestWindow window(kW, kH);
  ASSERT_TRUE(window.ok());
  ZRVirtualLayerRender render;
  VideoRenderCreateParam p{};
  p.width = kW;
  p.height = kH;
  p.displayWindow = window.id();
  ASSERT_EQ(render.InitRender(&p), 0);
  ASSERT_EQ(render.SetVirtualLayerInfo(kW, kH, c.layout.data(), int(c.layout.size())), 0);
  NullSink sink;
  if (recorded) {
    ASSERT_EQ(render.SetCallback(&sink), 0);
  }
  ASSERT_EQ(render.Start(), 0);
  ASSERT_EQ(render.InputMediaFrame(picture.data(), int(picture.size()), int64_t(1), kW, kH), 0);
  DrawElementParam line = testing::line_element(c.inked_source, {0, 20}, {100, 20}, 6);
  render.DrawElement(&line);

  uint64_t settled = 0, later = 0;
  const bool rested = rest(render, &settled) && rest(render, &later);
  EXPECT_TRUE(rested) << "the render never rests";
  if (rested && c.canvas_shown) {
    EXPECT_GT(settled, 0u) << "the picture was never shown";
  }
  EXPECT_EQ(later, settled) << "frames presented while nothing changed";

  // New ink is work again, after which the render rests once more.
  render.DrawElement(&line);
  EXPECT_TRUE(rest(render, &settled) && rest(render, &later)) << "the render never rests after new ink";
  EXPECT_EQ(later, settled) << "frames presented while nothing changed";
  if (recorded) render.SetCallback(nullptr);
  render.Stop();
  render.ReleaseRender();
}

TEST(LayerIdle, NothingNewPresentsNothingInEveryLayout) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the xvfb test service";
  for (const IdleCase& c : kCases) {
    for (const bool recorded : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (recorded ? ", recorded" : ""));
      check_idle(c, recorded);
    }
  }
}

// Layouts whose source clips take 32-bit extremes, one edge at a time and
// left with right, laid out one after another on a running, recorded
// render that draws ink on the clipped source each time: each is drawn
// and the render rests (a clip taken beyond the layer made the render
// thread read outside it and crash).
TEST(LayerIdle, ExtremeClipValuesAreDrawnAndRest) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the xvfb test service";
  const int32_t extremes[] = {INT32_MIN, -32768, -1, 0, 1, 159, 160, 161, 32767, 65535, INT32_MAX};
  std::vector<std::array<int32_t, 4>> clips;  // left, top, right, bottom
  for (int edge = 0; edge < 4; ++edge) {
    for (int32_t v : extremes) {
      std::array<int32_t, 4> c{0, 0, 0, 0};
      c[size_t(edge)] = v;
      clips.push_back(c);
    }
  }
  // Mixed rows take each value's mirror, saturated to 32 bits.
  const auto saturated = [](int64_t v) { return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  for (int32_t l : extremes)
    for (int32_t r : extremes) clips.push_back({l, saturated(-int64_t(r)), r, saturated(int64_t(INT32_MAX) - l)});

  const std::vector<uint8_t> picture(size_t(kW) * kH * 3 / 2, 120);
  XTestWindow window(kW, kH);
  ASSERT_TRUE(window.ok());
  ZRVirtualLayerRender render;
  VideoRenderCreateParam p{};
  p.width = kW;
  p.height = kH;
  p.displayWindow = window.id();
  ASSERT_EQ(render.InitRender(&p), 0);
  NullSink sink;
  ASSERT_EQ(render.SetCallback(&sink), 0);
  ASSERT_EQ(render.Start(), 0);
  for (const auto& c : clips) {
    SCOPED_TRACE(testing::clip_text(c));
    VirtualLayerInfo clipped = kSource3;
    clipped.clipLeft = c[0], clipped.clipTop = c[1], clipped.clipRight = c[2], clipped.clipBottom = c[3];
    const std::vector<VirtualLayerInfo> layout = {kCanvas, clipped, kSource4};
    ASSERT_EQ(render.SetVirtualLayerInfo(kW, kH, layout.data(), int(layout.size())), 0);
    ASSERT_EQ(render.InputMediaFrame(picture.data(), int(picture.size()), int64_t(1), kW, kH), 0);
    DrawElementParam line = testing::line_element(3, {0, 20}, {150, 100}, 6);
    render.DrawElement(&line);
    uint64_t settled = 0, later = 0;
    ASSERT_TRUE(rest(render, &settled) && rest(render, &later)) << "the render never rests";
    EXPECT_EQ(later, settled) << "frames presented while nothing changed";
  }
  render.SetCallback(nullptr);
  render.Stop();
  render.ReleaseRender();
}

TEST(LayerIdle, StartWithoutAContextIsRefused) {
  ZRVirtualLayerRender render;
  EXPECT_EQ(render.Start(), -1);
  EXPECT_EQ(render.Stop(), 0);
}

}  // namespace
}  // namespace layerpaint
