// A whiteboard with nothing new presents nothing, in both roles, with or
// without a record fed; a record fed by a still board keeps receiving the
// last picture without the board being drawn again. Each case lays out,
// starts, draws one rectangle, waits until the render thread rests, then
// asks it to look again: the second look presents no frame.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "avcore/include/zr_media_callback.h"
#include "plugin/boardpaint/board_render.h"
#include "plugin/winrender/tests/x_test_window.h"

namespace boardpaint {
namespace {

using winrender::testing::XTestWindow;

constexpr auto kLimit = std::chrono::seconds(10);  // a failure bound, not a figure

// Counts the pictures the record delivers.
class CountingSink : public IZRMediaCallback {
 public:
  void OnMediaFrame(int, int, const uint8_t*, int) override {
    {
      std::lock_guard lock(mutex_);
      ++pictures_;
    }
    arrived_.notify_all();
  }
  void OnMRMediaFrame(int, int, const uint8_t*, int) override {}
  int pictures() {
    std::lock_guard lock(mutex_);
    return pictures_;
  }
  bool wait_for(int count) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, kLimit, [&] { return pictures_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  int pictures_ = 0;
};

bool rest(ZRWhiteBoardRender& render, uint64_t* presents) {
  if (!render.pass_watch().wait_idle(render.request_look(), kLimit)) return false;
  *presents = render.pass_watch().presents();
  return true;
}

VirtualLayerInfo source(int id, int w, int h, int order) {
  VirtualLayerInfo item{};
  item.sourceid = int16_t(id);
  item.srcW = item.dstW = int16_t(w);
  item.srcH = item.dstH = int16_t(h);
  item.fmt = 5;
  item.order = order;
  return item;
}

// Layouts of the board: the top source (the last in order) is the one shown.
struct BoardLayout {
  const char* name;
  std::vector<VirtualLayerInfo> items;
};
const BoardLayout kLayouts[] = {
    {"one source", {source(1, 320, 180, 1)}},
    // A source without pixels yet on top: shown blank, once.
    {"an empty source on top", {source(1, 320, 180, 1), source(2, 0, 0, 2)}},
    {"an empty source alone", {source(2, 0, 0, 1)}},
};

void check_idle(const BoardLayout& layout, bool board_role, bool recorded) {
  XTestWindow window(320, 240);
  ASSERT_TRUE(window.ok());
  ZRWhiteBoardRender render;
  VideoRenderCreateParam p{};
  p.width = board_role ? 320 : 0;
  p.height = board_role ? 180 : 0;
  p.displayWindow = window.id();
  ASSERT_EQ(render.InitRender(&p), 0);
  ASSERT_EQ(render.SetVirtualLayerInfo(320, 180, layout.items.data(), int(layout.items.size())), 0);
  CountingSink sink;
  if (recorded) {
    ASSERT_EQ(render.SetCallback(&sink), 0);
  }
  ASSERT_EQ(render.Start(), 0);
  DrawElementParam e = MakeDrawElement(ELEMENT_RECTANGLES);
  e.sourceId = 1;
  e.color = 0xFF0000FF;
  e.penWidth = 4;
  e.rectangles.rect = {10, 10, 100, 80};
  render.DrawElement(&e);

  uint64_t settled = 0, later = 0;
  const bool rested = rest(render, &settled) && rest(render, &later);
  EXPECT_TRUE(rested) << "the render never rests";
  if (rested) {
    EXPECT_GT(settled, 0u) << "the board was never shown";
  }
  EXPECT_EQ(later, settled) << "frames presented while nothing changed";
  // A top source without pixels gives its record nothing to receive.
  if (recorded && board_role && layout.items.back().srcW > 0) {
    // The record keeps receiving the still board, which is not drawn again.
    EXPECT_TRUE(sink.wait_for(sink.pictures() + 2)) << "the record of a still board starves";
    EXPECT_TRUE(rest(render, &later));
    EXPECT_EQ(later, settled) << "the still board was drawn again for its record";
  }
  if (recorded) render.SetCallback(nullptr);
  render.Stop();
  render.ReleaseRender();
}

TEST(BoardIdle, NothingNewPresentsNothing) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the xvfb test service";
  for (const bool board_role : {true, false}) {
    for (const bool recorded : {false, true}) {
      for (const BoardLayout& layout : kLayouts) {
        SCOPED_TRACE(std::string(layout.name) + (board_role ? ", board" : ", capture") +
                     (recorded ? ", recorded" : ""));
        check_idle(layout, board_role, recorded);
      }
    }
  }
}

}  // namespace
}  // namespace boardpaint
