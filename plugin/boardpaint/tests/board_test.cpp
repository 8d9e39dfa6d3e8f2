// The whiteboard render object on real windows of the test display: the
// board 1920 x 1080 shown in a 960 x 540 window is scaled by one half; in a
// 1000 x 540 window it is 960 wide with 20 pixels of bar on each side.
#include <filesystem>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cairo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugin/boardpaint/board_render.h"
#include "plugin/drawing/background_crop.h"
#include "plugin/drawing/layer_budget.h"
#include "plugin/drawing/tests/held_layers.h"
#include "plugin/drawing/image_file.h"
#include "plugin/winrender/tests/x_test_window.h"

namespace boardpaint {
namespace {

using winrender::testing::XTestWindow;

// A layout entry whose shown size equals its source size; position and clip stay 0 from the value
// initialisation. The casts narrow to int16_t, so sizes must stay at or below 32767. Format 5 is
// accepted by the layouts below, format 1 is refused.
VirtualLayerInfo item(int id, int w, int h, int order, int fmt = 5) {
  VirtualLayerInfo i{};
  i.sourceid = int16_t(id);
  i.srcW = int16_t(w);
  i.srcH = int16_t(h);
  i.fmt = fmt;
  i.dstW = int16_t(w);
  i.dstH = int16_t(h);
  i.order = order;
  return i;
}

// The size given here decides the role: 0 x 0 makes a kProc render, 1920 x 1080 a kBoard one. The
// checks are EXPECT because the ASSERT macros return without a value and cannot be used in a
// function that returns one.
std::unique_ptr<ZRWhiteBoardRender> make(XTestWindow& window, int width, int height) {
  EXPECT_TRUE(window.ok());
  auto r = std::make_unique<ZRWhiteBoardRender>();
  VideoRenderCreateParam p{};
  p.width = width;
  p.height = height;
  p.displayWindow = window.id();
  EXPECT_EQ(r->InitRender(&p), 0);
  return r;
}

// Expects rows packed without padding. With a width of 1920, pixel (30, 30) starts at byte (30 *
// 1920 + 30) * 4 = 230520. memcpy reads the four bytes as one 0xAARRGGBB value without an aliasing
// or alignment problem. The caller checks the range.
uint32_t pixel(const std::vector<uint8_t>& argb, int width, int x, int y) {
  uint32_t v;
  std::memcpy(&v, argb.data() + (size_t(y) * width + x) * 4, 4);
  return v;
}

// Copies the whole layer out and picks one pixel. A point past the right or bottom edge answers
// 0xDEADBEEF, which matches none of the colours expected here, so the comparison fails instead of
// reading beyond the vector.
uint32_t layer_pixel(ZRWhiteBoardRender& r, int source, int layer, int x, int y) {
  std::vector<uint8_t> argb;
  int w = 0, h = 0;
  EXPECT_TRUE(r.layer_pixels(source, layer, &argb, &w, &h));
  if (x >= w || y >= h) return 0xDEADBEEF;
  return pixel(argb, w, x, y);
}

// The defaults address the down layer (0) of source 1, the source that the Board fixture lays out.
DrawCommandParam command(DrawCommandType type, int source = 1, int layer = 0) {
  DrawCommandParam c = MakeDrawCommand(type);
  c.head.sourceId = source;
  c.head.layerPos = layer;
  return c;
}

// The flag says how the render reads `rect`: 1 for board points, 0 for window points. The centre
// has to follow the rectangle, so it is derived from it: {10, 10, 60, 60} gives (35, 35). Whoever
// changes the rectangle of a finished element must also set centralPt again.
DrawElementParam rectangle(int source, int trans_flag, GEO_Rect rect, uint32_t color, int layer = 0) {
  DrawElementParam e = MakeDrawElement(ELEMENT_RECTANGLES);
  e.sourceId = source;
  e.transFlag = trans_flag;
  e.color = color;
  e.penWidth = 6;
  e.layerPos = layer;
  e.drawFlag = 1;
  e.centralPt = {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
  e.rectangles.rect = rect;
  e.rectangles.fillType = 1;
  return e;
}

// Each test gets its own fixture object, so neither ink nor sources carry over. Source 1 covers
// the whole board, and as the window is half the board's size, a window point (x, y) is the board
// point (2x, 2y) throughout these tests.
class Board : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can use render_
    // without checking it.
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the xvfb test service";
    render_ = make(window_, 1920, 1080);
    const VirtualLayerInfo board = item(1, 1920, 1080, 1);
    ASSERT_EQ(render_->SetVirtualLayerInfo(1920, 1080, &board, 1), 0);
  }
  // Declared before render_ and therefore destroyed after it: the render goes away while its
  // window still exists.
  XTestWindow window_{960, 540};
  std::unique_ptr<ZRWhiteBoardRender> render_;
};

TEST(BoardRoles, SizeChoosesRoleAndClearColour) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  XTestWindow window(320, 240);
  auto proc = make(window, 0, 0);
  EXPECT_EQ(proc->role(), draw::BoardRole::kProc);
  // Same white as the board's clear colour but with alpha 0, so a cleared layer lets what lies
  // below show through.
  EXPECT_EQ(proc->clear_color(), 0x00FFFFFFu);
  VirtualLayerInfo a = item(1, 64, 32, 1);
  ASSERT_EQ(proc->SetVirtualLayerInfo(0, 0, &a, 1), 0);
  // Only the alpha byte is compared; the colour of a fully transparent pixel does not matter.
  EXPECT_EQ(layer_pixel(*proc, 1, 0, 3, 3) >> 24, 0u) << "a capture layer starts transparent";
  // In this role points pass unchanged, even off the layer.
  GEO_Point out{};
  EXPECT_EQ(proc->translatePoint_Lock(0, {5000, -3}, &out), 0);
  EXPECT_EQ(out.x, 5000);

  auto board = make(window, 1920, 1080);
  EXPECT_EQ(board->role(), draw::BoardRole::kBoard);
  EXPECT_EQ(board->clear_color(), 0xFFFFFFFFu);
  ASSERT_EQ(board->SetVirtualLayerInfo(1920, 1080, &a, 1), 0);
  EXPECT_EQ(layer_pixel(*board, 1, 0, 3, 3), 0xFFFFFFFFu) << "the board's down layer starts white";
  // The up layer starts transparent in the board role as well, otherwise it would hide the white
  // down layer.
  EXPECT_EQ(layer_pixel(*board, 1, 1, 3, 3) >> 24, 0u);
}

// The smaller of the two ratios wins and the rest is split into two bars. For a 960 x 600 window
// the ratios are 960 / 1920 = 0.5 and 600 / 1080 = 0.56; 0.5 gives a height of 540 and bars of
// (600 - 540) / 2 = 30 rows, hence top 30 and bottom 570. A board of size 0 has no ratio and gives
// an empty rectangle.
TEST(BoardGeometry, LetterboxOfWiderTallerAndEqualWindows) {
  struct Case {
    int ww, wh, bw, bh;
    GEO_Rect rect;
    float stretch;
  } cases[] = {
      {960, 540, 1920, 1080, {0, 0, 960, 540}, 0.5f},
      {1000, 540, 1920, 1080, {20, 0, 980, 540}, 0.5f},
      {960, 600, 1920, 1080, {0, 30, 960, 570}, 0.5f},
      {1000, 540, 0, 0, {0, 0, 0, 0}, 0.0f},  // no board yet
  };
  for (const Case& c : cases) {
    const Letterbox box = letterbox(c.ww, c.wh, c.bw, c.bh);
    EXPECT_EQ(box.rect, c.rect) << c.ww << "x" << c.wh;
    EXPECT_FLOAT_EQ(box.stretch, c.stretch) << c.ww << "x" << c.wh;
  }
}

// `force` and `count` stand for the state that the render keeps between passes in force_repaint_
// and repaint_count_; pass_draws changes both. The order of the calls matters, since each one
// starts from what the one before left behind.
TEST(BoardRepaint, WindowEventGivesTwoRepaintsAndIdleLoopsForceOne) {
  bool force = true;
  int count = 0;
  // Passes without a flush after a window event: two draw, the third ends it.
  EXPECT_TRUE(pass_draws(false, false, 0, &force, &count));
  EXPECT_TRUE(pass_draws(false, false, 0, &force, &count));
  EXPECT_FALSE(pass_draws(false, false, 0, &force, &count));
  // The pass that ends the forced repaint also puts the count back to 0, so the next window event
  // gets its full two passes again.
  EXPECT_FALSE(force);
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(pass_draws(false, false, 0, &force, &count));
  // A flush during the forced repaint still uses up its passes.
  force = true;
  EXPECT_TRUE(pass_draws(true, false, 0, &force, &count));
  EXPECT_TRUE(pass_draws(true, false, 0, &force, &count));
  // The third pass still draws, but because of its flush: the forced repaint ended in this same
  // call, as the cleared flag shows.
  EXPECT_TRUE(pass_draws(true, false, 0, &force, &count));
  EXPECT_FALSE(force);
  // Idle passes: drawn again after 300 without drawing; a window repaint
  // draws at once.
  EXPECT_FALSE(pass_draws(false, false, kIdleRepaintLoops - 1, &force, &count));
  // The limit is inclusive: one pass fewer does not draw, exactly kIdleRepaintLoops does.
  // pass_draws does not reset that number; draw_pass sets it to 0 after presenting.
  EXPECT_TRUE(pass_draws(false, false, kIdleRepaintLoops, &force, &count));
  EXPECT_TRUE(pass_draws(false, true, 0, &force, &count));
}

// The bar of 20 pixels is taken off first, then the rest is divided by the stretch of 0.5: (500,
// 270) becomes ((500 - 20) * 2, 270 * 2) = (960, 540). The far corner counts as on the board, so
// (980, 540) gives (1920, 1080) and is accepted.
TEST(BoardGeometry, SendSidePointsAreTranslatedAndCheckedAgainstTheBoard) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  XTestWindow window(1000, 540);
  auto r = make(window, 1920, 1080);
  const VirtualLayerInfo board = item(1, 1920, 1080, 1);
  ASSERT_EQ(r->SetVirtualLayerInfo(1920, 1080, &board, 1), 0);
  struct Case {
    int flag;
    GEO_Point in, out;
    int rc;
  } cases[] = {
      {0, {20, 0}, {0, 0}, 0},          {0, {19, 0}, {-2, 0}, -1},
      {0, {980, 540}, {1920, 1080}, 0}, {0, {500, 270}, {960, 540}, 0},
      {1, {19, 0}, {19, 0}, 0},  // receive side: board points already
  };
  for (const Case& c : cases) {
    GEO_Point out{};
    EXPECT_EQ(r->translatePoint_Lock(c.flag, c.in, &out), c.rc) << c.in.x << "," << c.in.y;
    // The output is compared for the refused point too: x = 19 gives (19 - 20) * 2 = -2, which is
    // written although the call answers -1.
    EXPECT_EQ(out, c.out) << c.in.x << "," << c.in.y;
  }
}

TEST_F(Board, CoordTranslateIsComputedOnceForBothRenders) {
  DrawCommandParam c = command(CMD_COORD_TRANSLATE);
  c.coordTranslate.point = {480, 270};
  EXPECT_EQ(render_->DrawCommand(&c), 0);
  EXPECT_EQ(c.coordTranslate.transPoint, (GEO_Point{960, 540}));
  // A second render with other geometry repeats the cached answer.
  XTestWindow other_window(200, 100);
  auto other = make(other_window, 1920, 1080);
  // Set to 0 so that a second computation would show. The other render has no source 1 and a
  // different scale, so an answer of 0 with transPoint untouched cannot have been worked out from
  // its own geometry.
  c.coordTranslate.transPoint = {0, 0};
  EXPECT_EQ(other->DrawCommand(&c), 0);
  EXPECT_EQ(c.coordTranslate.transPoint, (GEO_Point{0, 0}));

  // A fresh command is needed here: it carries no earlier answer, so the unknown source 7 is
  // noticed.
  DrawCommandParam missing = command(CMD_COORD_TRANSLATE, 7);
  missing.coordTranslate.point = {480, 270};
  EXPECT_EQ(render_->DrawCommand(&missing), -1);
}

TEST_F(Board, SourcesGrowNeverShrinkAndTheHighestOrderIsOnTop) {
  DrawElementParam red = rectangle(1, 1, {10, 10, 60, 60}, 0xFFFF0000);
  ASSERT_EQ(render_->DrawElement(&red), 1);
  // (30, 30) lies well inside the filled rectangle, away from its 6 pixel outline. The value is
  // kept to compare with after each resize.
  const uint32_t drawn = layer_pixel(*render_, 1, 0, 30, 30);
  EXPECT_EQ(drawn, 0xFFFF0000u);

  // Smaller: keeps its size and pictures. Larger: grows, pictures kept.
  VirtualLayerInfo smaller = item(1, 800, 600, 1);
  // Accepted although nothing shrinks: the layers stay at 1920 x 1080, so the ink that lies
  // outside 800 x 600 is not lost either.
  ASSERT_EQ(render_->SetVirtualLayerInfo(1920, 1080, &smaller, 1), 0);
  std::vector<uint8_t> argb;
  int w = 0, h = 0;
  ASSERT_TRUE(render_->layer_pixels(1, 0, &argb, &w, &h));
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  EXPECT_EQ(pixel(argb, w, 30, 30), drawn);
  VirtualLayerInfo larger = item(1, 2400, 1200, 1);
  ASSERT_EQ(render_->SetVirtualLayerInfo(1920, 1080, &larger, 1), 0);
  ASSERT_TRUE(render_->layer_pixels(1, 0, &argb, &w, &h));
  EXPECT_EQ(w, 2400);
  EXPECT_EQ(h, 1200);
  // Growing keeps the old pixels at the same coordinates; they are not scaled to the new size.
  EXPECT_EQ(pixel(argb, w, 30, 30), drawn);

  // Equal orders keep the order of arrival; the last is the top.
  VirtualLayerInfo more[] = {item(5, 100, 100, 3), item(4, 100, 100, 3), item(2, 100, 100, 0)};
  // Sources 5 and 4 share the highest order, 3. Source 4 comes later in the array, so it ends up
  // on top; source 2 with order 0 goes below them although it arrived last.
  ASSERT_EQ(render_->SetVirtualLayerInfo(1920, 1080, more, 3), 0);
  EXPECT_EQ(render_->top_source_id(), 4);
  DrawCommandParam bound = command(CMD_BOUND_CHECK);
  EXPECT_EQ(render_->DrawCommand(&bound), 4);
}

// The sizes that are refused are one past the limit, as 6400 x 4800 is accepted in the tests
// below. The items are taken one after the other, so a refused call has already changed the render
// by the items in front of the bad one.
TEST_F(Board, InvalidItemsStopTheLayoutAndKeepWhatCameBefore) {
  struct Case {
    const char* name;
    VirtualLayerInfo bad;
  } cases[] = {
      {"too wide", item(9, 6401, 10, 5)},
      {"too high", item(9, 10, 4801, 5)},
      {"format", item(9, 10, 10, 5, 1)},
  };
  // A new id for each case: the first item is then a source that did not exist before, and its
  // flush request can only come from this call.
  int id = 20;
  for (const Case& c : cases) {
    VirtualLayerInfo items[] = {item(id, 10, 10, 9), c.bad};
    EXPECT_EQ(render_->SetVirtualLayerInfo(1920, 1080, items, 2), -1) << c.name;
    EXPECT_EQ(render_->flush_flag(id, 0), draw::kFlushRequested) << c.name << ": the first item stays";
    // An id without a source answers kFlushNone, so this shows that the bad item left no flush
    // request behind.
    EXPECT_EQ(render_->flush_flag(9, 0), draw::kFlushNone) << c.name;
    ++id;
  }
  // The good items have order 9 against 1 for source 1, so a sort would have put one of them on
  // top.
  EXPECT_EQ(render_->top_source_id(), 1) << "not re-sorted after a failure";
  EXPECT_EQ(render_->SetVirtualLayerInfo(1920, 1080, nullptr, 1), -1);
}

// The layers of the board's sources stay within their bound across any
// sequence of layouts: sources a layout no longer names give way to those it
// names; a layout whose own sources pass the bound is refused.
TEST_F(Board, LayerMemoryStaysBoundedAcrossLayouts) {
  // Covers every id this test lays out as well as source 1 of the fixture; a source missing from
  // this list would not be counted.
  std::vector<int> ids;
  for (int id = 1; id < 80; ++id) ids.push_back(id);
  auto sources = [](int first, int n, int w = 1920, int h = 1080) {
    std::vector<VirtualLayerInfo> items;
    for (int id = first; id < first + n; ++id) items.push_back(item(id, w, h, id));
    return items;
  };
  // The three ranges, 10 to 23, 30 to 43 and 50 to 63, do not overlap, so each layout drops all
  // the sources of the one before. At 4 bytes a pixel, 14 board-sized sources with two layers each
  // take 232,243,200 bytes; without giving way, the three layouts would add up to three times
  // that.
  for (int first : {10, 30, 50}) {
    const std::vector<VirtualLayerInfo> items = sources(first, 14);
    EXPECT_EQ(render_->SetVirtualLayerInfo(1920, 1080, items.data(), int(items.size())), 0) << first;
    EXPECT_LE(draw::testing::held_layer_bytes(*render_, ids), draw::kMaxLayerBytes) << first;
    // The last item is looked at, since it is the one that would be missing if the layout had
    // stopped early.
    EXPECT_EQ(render_->flush_flag(first + 13, 0), draw::kFlushRequested) << first;
  }
  // With both layers one source of this size takes 2 * 6400 * 4800 * 4 = 245,760,000 bytes. It is
  // accepted alone, while two of them in one layout are refused.
  const VirtualLayerInfo largest = item(70, 6400, 4800, 1);
  EXPECT_EQ(render_->SetVirtualLayerInfo(1920, 1080, &largest, 1), 0);
  EXPECT_LE(draw::testing::held_layer_bytes(*render_, ids), draw::kMaxLayerBytes);
  const VirtualLayerInfo two[] = {largest, item(71, 6400, 4800, 2)};
  EXPECT_EQ(render_->SetVirtualLayerInfo(1920, 1080, two, 2), -1);
  EXPECT_LE(draw::testing::held_layer_bytes(*render_, ids), draw::kMaxLayerBytes);
  EXPECT_EQ(render_->flush_flag(70, 0), draw::kFlushRequested) << "the named source stays";
}

// A source grows to the largest size after a large one, its ink kept: its
// old layers are replaced, not counted beside the new ones.
TEST_F(Board, ASourceGrowsToTheLargestSizeAfterALargeOne) {
  std::vector<int> ids = {1};
  DrawElementParam red = rectangle(1, 1, {10, 10, 60, 60}, 0xFFFF0000);
  ASSERT_EQ(render_->DrawElement(&red), 1);
  // Both steps run on the same render, so the second one grows the layers that the first one made
  // and the ink has to survive two copies.
  for (const auto& [w, h] : {std::pair{3200, 2400}, std::pair{6400, 4800}}) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    const VirtualLayerInfo grown = item(1, w, h, 1);
    ASSERT_EQ(render_->SetVirtualLayerInfo(1920, 1080, &grown, 1), 0);
    std::vector<uint8_t> argb;
    int lw = 0, lh = 0;
    ASSERT_TRUE(render_->layer_pixels(1, 0, &argb, &lw, &lh));
    EXPECT_EQ(lw, w);
    EXPECT_EQ(lh, h);
    EXPECT_EQ(pixel(argb, lw, 30, 30), 0xFFFF0000u) << "the ink is kept";
    EXPECT_LE(draw::testing::held_layer_bytes(*render_, ids), draw::kMaxLayerBytes);
  }
}

// A source resized while a repaint keeps the clip of one of its layers:
// the repaint so far and the rest of it stay within the kept rectangle and
// the pixels outside stay as they were, whether the source grows or is
// asked for a smaller size (its layers never shrink).
TEST_F(Board, AKeptClipHoldsAcrossAResize) {
  // One colour for each stage: red before the clip is kept, green under the clip before the
  // resize, blue under it afterwards. The colour found at a point therefore tells which drawing
  // reached it last.
  constexpr uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF;
  for (int layer : {0, 1}) {
    for (const auto& [w, h] : {std::pair{3200, 2400}, std::pair{1280, 720}}) {
      SCOPED_TRACE("layer " + std::to_string(layer) + ", " + std::to_string(w) + " x " + std::to_string(h));
      // A new render for each case, because layers never shrink and the size left by the case
      // before would carry over.
      render_ = make(window_, 1920, 1080);
      const VirtualLayerInfo board = item(1, 1920, 1080, 1);
      ASSERT_EQ(render_->SetVirtualLayerInfo(1920, 1080, &board, 1), 0);
      DrawElementParam red = rectangle(1, 1, {0, 0, 400, 400}, kRed, layer);
      ASSERT_EQ(render_->DrawElement(&red), 1);
      DrawCommandParam keep = command(CMD_KEEP_CLIP_REGION, 1, layer);
      keep.clipRegion.transFlag = 1;
      keep.clipRegion.rectA = {100, 100, 200, 200};
      ASSERT_EQ(render_->DrawCommand(&keep), 1);
      // Covers the whole red square, but only 100 to 200 may change.
      DrawElementParam green = rectangle(1, 1, {0, 0, 400, 400}, kGreen, layer);
      ASSERT_EQ(render_->DrawElement(&green), 1);
      const VirtualLayerInfo resized = item(1, w, h, 1);
      ASSERT_EQ(render_->SetVirtualLayerInfo(1920, 1080, &resized, 1), 0);
      // Starts at x = 150, so inside the clip the green of 100 to 150 remains and 150 to 200 turns
      // blue. That is why (120, 120) must be green and (170, 170) blue.
      DrawElementParam blue = rectangle(1, 1, {150, 0, 400, 400}, kBlue, layer);
      ASSERT_EQ(render_->DrawElement(&blue), 1);
      DrawCommandParam release = command(CMD_RELEASE_CLIP_REGION, 1, layer);
      release.clipRegion.transFlag = 1;
      release.clipRegion.rectA = {100, 100, 200, 200};
      ASSERT_EQ(render_->DrawCommand(&release), 1);
      EXPECT_EQ(layer_pixel(*render_, 1, layer, 120, 120), kGreen) << "the repaint before the resize was lost";
      EXPECT_EQ(layer_pixel(*render_, 1, layer, 170, 170), kBlue) << "the repaint after the resize was lost";
      EXPECT_EQ(layer_pixel(*render_, 1, layer, 50, 50), kRed) << "drawn outside the kept clip";
      // This point lies in both the green and the blue rectangle, so it stays red only if the clip
      // held before and after the resize.
      EXPECT_EQ(layer_pixel(*render_, 1, layer, 300, 300), kRed) << "drawn outside the kept clip";
      // Released: the next drawing reaches the whole layer.
      ASSERT_EQ(render_->DrawElement(&blue), 1);
      EXPECT_EQ(layer_pixel(*render_, 1, layer, 300, 300), kBlue);
    }
  }
}

// Clip values of any 32-bit size are taken within the source: ink drawn on
// it afterwards lands and nothing is read or written outside its layers.
TEST_F(Board, ExtremeClipValuesStayWithinTheSource) {
  // Values around 0, around the source's width and at the ends of the 16-bit and 32-bit ranges,
  // where an addition or a narrowing cast would overflow.
  const int32_t extremes[] = {INT32_MIN, -32768, -1, 0, 1, 1919, 1920, 1921, 32767, 65535, INT32_MAX};
  for (int32_t l : extremes) {
    for (int32_t r : extremes) {
      SCOPED_TRACE("clip " + std::to_string(l) + " " + std::to_string(r));
      VirtualLayerInfo clipped = item(1, 1920, 1080, 1);
      // The two values are crossed on purpose: whenever they differ, exactly one axis is upside
      // down. With l = 0 and r = 1920 the width is valid but top lies below bottom; swapped, it is
      // the other way round. Equal values make the clip empty.
      clipped.clipLeft = l, clipped.clipTop = r, clipped.clipRight = r, clipped.clipBottom = l;
      ASSERT_EQ(render_->SetVirtualLayerInfo(1920, 1080, &clipped, 1), 0);
      DrawElementParam red = rectangle(1, 1, {10, 10, 60, 60}, 0xFFFF0000);
      EXPECT_EQ(render_->DrawElement(&red), 1);
    }
  }
}

TEST_F(Board, ElementsAreTranslatedOrRefusedBeforeDrawing) {
  // The layers are 0 and 1, so 2 is the first position that does not exist.
  DrawElementParam bad_layer = rectangle(1, 1, {10, 10, 60, 60}, 0xFFFF0000, 2);
  EXPECT_EQ(render_->DrawElement(&bad_layer), -1);

  // A line without a source asks whether its start lies on the board.
  DrawElementParam probe = MakeDrawElement(ELEMENT_LINE);
  probe.sourceId = 0;
  probe.line.startPt = {100, 100};
  EXPECT_EQ(render_->DrawElement(&probe), 1);
  EXPECT_EQ(probe.line.transStartPt, (GEO_Point{200, 200}));
  EXPECT_EQ(layer_pixel(*render_, 1, 0, 200, 200), 0xFFFFFFFFu) << "nothing drawn";
  // One pixel past the window's right edge: 961 * 2 = 1922 lies beyond the board's 1920.
  probe.line.startPt = {961, 100};
  EXPECT_EQ(render_->DrawElement(&probe), -1);

  // Window points to board points, (100, 100)-(150, 150) to 200..300; in
  // window mode the rectangle is a question too (the first source), and the
  // engine sends it again in board points to draw it.
  DrawElementParam blue = rectangle(1, 0, {100, 100, 150, 150}, 0xFF0000FF);
  ASSERT_EQ(render_->DrawElement(&blue), 1);
  EXPECT_EQ(blue.rectangles.transRect, (GEO_Rect{200, 200, 300, 300}));
  // Still white: the call in window mode only filled in transRect.
  EXPECT_EQ(layer_pixel(*render_, 1, 0, 250, 250), 0xFFFFFFFFu);
  blue.transFlag = 1;
  blue.rectangles.rect = blue.rectangles.transRect;
  // The centre was computed from the window rectangle and has to be moved to board points along
  // with it.
  blue.centralPt = {250, 250};
  ASSERT_EQ(render_->DrawElement(&blue), 1);
  EXPECT_EQ(layer_pixel(*render_, 1, 0, 250, 250), 0xFF0000FFu);
  // In board points this is {1800, 1000, 2000, 1200}, so its second corner is off the board. The
  // pixel checked next lies in the part that is on the board: the element is refused as a whole,
  // not cut to fit.
  DrawElementParam off = rectangle(1, 0, {900, 500, 1000, 600}, 0xFF00FF00);
  EXPECT_EQ(render_->DrawElement(&off), -1);
  EXPECT_EQ(layer_pixel(*render_, 1, 0, 1850, 1050), 0xFFFFFFFFu);
}

TEST_F(Board, WindowTextIsSizedForTheBoard) {
  // The engine asks for the window's width while it holds the layer lock.
  DrawElementParam text = MakeDrawElement(ELEMENT_TEXT);
  text.sourceId = 1;
  text.color = 0xFF000000;
  text.drawFlag = 1;
  text.centralPt = {400, 300};
  text.text.rect = {100, 100, 300, 200};
  text.text.fontSize = 20;
  text.text.text = "Board";
  EXPECT_EQ(render_->DrawElement(&text), 1);
  // The size is divided by the stretch: 20 / 0.5 = 40. It is written back into the caller's
  // element, so sending the same element again in window mode would start from 40.
  EXPECT_EQ(text.text.fontSize, 40) << "window pixels to board pixels";
  EXPECT_EQ(text.result, 1);
}

TEST_F(Board, EraseClearsTheRectangleToTheBoardColour) {
  DrawElementParam red = rectangle(1, 1, {0, 0, 400, 400}, 0xFFFF0000);
  ASSERT_EQ(render_->DrawElement(&red), 1);
  DrawCommandParam erase = command(CMD_SET_CLIP_REGION);
  erase.clipRegion.rectA = {50, 50, 100, 100};  // window: board 100..200
  erase.clipRegion.transFlag = 0;
  erase.clipRegion.drawFlag = 1;
  EXPECT_EQ(render_->DrawCommand(&erase), 1);
  EXPECT_EQ(layer_pixel(*render_, 1, 0, 150, 150), 0xFFFFFFFFu);
  // Outside the erased 100 to 200 but inside the red square, so the rest of the ink must still be
  // there.
  EXPECT_EQ(layer_pixel(*render_, 1, 0, 250, 250), 0xFFFF0000u);
  // The left edge becomes -20 in board points. One corner off the board is enough to refuse the
  // whole command.
  erase.clipRegion.rectA = {-10, 0, 100, 100};
  EXPECT_EQ(render_->DrawCommand(&erase), -1) << "a corner off the board";
}

// A PNG of `w` x `h`: a green band of `band` rows at the top and bottom,
// red left half and blue right half between them.
std::string banded_png(int w, int h, int band) {
  std::string dir_text = (std::filesystem::temp_directory_path() / "boardpaint-XXXXXX").string();
  // mkdtemp replaces the six X's in place, so it needs a writable buffer. `dir` points into
  // dir_text and is valid only as long as that string is alive and unchanged.
  char* dir = dir_text.data();
  EXPECT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/bg.png";
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0, 1, 0);
  // Green fills the whole picture first; the two halves painted over it leave only the bands. For
  // 300 rows and a band of 37 the halves are 300 - 2 * 37 = 226 rows high.
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 1, 0, 0);
  cairo_rectangle(cr, 0, band, w / 2.0, h - 2 * band);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0, 0, 1);
  cairo_rectangle(cr, w / 2.0, band, w / 2.0, h - 2 * band);
  cairo_fill(cr);
  cairo_destroy(cr);
  EXPECT_EQ(cairo_surface_write_to_png(s, path.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(s);
  // The file and its directory stay behind for the caller to remove.
  return path;
}

TEST_F(Board, ClearBoardFitsABackgroundOfAnotherAspect) {
  // 400 x 300 is 4:3; on a 16:9 board about 225 rows are kept, centred:
  // the 37-row bands above and below are cut away.
  const std::string path = banded_png(400, 300, 37);
  DrawCommandParam bg = command(CMD_SETBLACKGROUND);
  std::snprintf(bg.path.path, sizeof bg.path.path, "%s", path.c_str());
  // Setting the background only loads the picture; the CMD_CLEAR_BOARD that follows paints it onto
  // the layer.
  EXPECT_EQ(render_->DrawCommand(&bg), 1);
  DrawCommandParam clear = command(CMD_CLEAR_BOARD);
  EXPECT_EQ(render_->DrawCommand(&clear), 1);
  GEO_Rect expected{};
  // The crop is 400 * 9 / 16 = 225 rows, which starts about (300 - 225) / 2 = 37.5 rows down and
  // so just inside the 226 rows without green.
  ASSERT_TRUE(draw::fit_background_crop(1920, 1080, 400, 300, &expected));
  EXPECT_EQ(*render_->background_crop(), expected);
  std::vector<uint8_t> argb;
  int w = 0, h = 0;
  ASSERT_TRUE(render_->layer_pixels(1, 0, &argb, &w, &h));
  // The rows next to the top and bottom edges are where a crop that is off would let green in. One
  // picture row covers 1080 / 225 = 4.8 board rows, so a shift by a single row would already reach
  // them.
  for (int y : {2, 540, 1077}) {
    EXPECT_EQ(pixel(argb, w, 100, y), 0xFFFF0000u) << "row " << y;
    EXPECT_EQ(pixel(argb, w, 1800, y), 0xFF0000FFu) << "row " << y;
  }
  // The render thread does not record a down layer in this state, so a half-finished repaint is
  // not handed on before its flush.
  EXPECT_EQ(render_->flush_flag(1, 0), draw::kFlushNone) << "cleared, not flushed";

  // A directory or a missing file keeps the picture.
  DrawCommandParam dir = command(CMD_SETBLACKGROUND);
  std::snprintf(dir.path.path, sizeof dir.path.path, "/tmp");
  EXPECT_EQ(render_->DrawCommand(&dir), -1);
  std::snprintf(dir.path.path, sizeof dir.path.path, "%s.none", path.c_str());
  EXPECT_EQ(render_->DrawCommand(&dir), -1);
  EXPECT_NE(render_->background(), nullptr);

  // Without a source the command only asks whether the point is on the board.
  DrawCommandParam ask = command(CMD_CLEAR_BOARD, 0);
  ask.clearBoard.point = {10, 10};
  EXPECT_EQ(render_->DrawCommand(&ask), 0);
  // 541 * 2 = 1082 lies below the board's 1080 rows.
  ask.clearBoard.point = {10, 541};
  EXPECT_EQ(render_->DrawCommand(&ask), -1);
  // rmdir removes only an empty directory, so the file goes first; cutting the path at its last
  // slash gives the directory.
  unlink(path.c_str());
  rmdir(path.substr(0, path.rfind('/')).c_str());
}

TEST_F(Board, BackgroundFromJpegAndDamagedFilesRefused) {
  std::string dir_text = (std::filesystem::temp_directory_path() / "boardpaint-XXXXXX").string();
  char* dir = dir_text.data();
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string jpeg = std::string(dir) + "/bg.jpg";
  // 320 x 180 has the board's aspect, so nothing is cropped, and as the colour is uniform any
  // pixel of the board can be checked.
  const std::vector<uint32_t> teal(320 * 180, 0xFF208080u);
  std::string error;
  ASSERT_TRUE(draw::save_argb_image(jpeg.c_str(), draw::ImageFormat::kJpeg,
                                    reinterpret_cast<const uint8_t*>(teal.data()), 320, 180, 320 * 4, &error))
      << error;
  DrawCommandParam bg = command(CMD_SETBLACKGROUND);
  std::snprintf(bg.path.path, sizeof bg.path.path, "%s", jpeg.c_str());
  ASSERT_EQ(render_->DrawCommand(&bg), 1);
  // Kept only to compare the address after the refused load; it is not read through.
  cairo_surface_t* loaded = render_->background();

  const std::string junk = std::string(dir) + "/junk.png";
  FILE* f = std::fopen(junk.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // Begins like a PNG, so the name and the first bytes look right and the damage shows only when
  // the rest is decoded. The hex escape ends before the P, which is not a hex digit.
  std::fputs("\x89PNG not really", f);
  std::fclose(f);
  std::snprintf(bg.path.path, sizeof bg.path.path, "%s", junk.c_str());
  EXPECT_EQ(render_->DrawCommand(&bg), -1);
  EXPECT_EQ(render_->background(), loaded) << "a damaged file keeps the picture";

  DrawCommandParam clear = command(CMD_CLEAR_BOARD);
  ASSERT_EQ(render_->DrawCommand(&clear), 1);
  const uint32_t p = layer_pixel(*render_, 1, 0, 960, 540);
  // JPEG is lossy, so each channel may be off by up to 8 from the 0x20, 0x80, 0x80 that were
  // saved.
  EXPECT_NEAR(int(p >> 16 & 0xFF), 0x20, 8);
  EXPECT_NEAR(int(p >> 8 & 0xFF), 0x80, 8);
  EXPECT_NEAR(int(p & 0xFF), 0x80, 8);
  unlink(jpeg.c_str());
  unlink(junk.c_str());
  rmdir(dir);
}

TEST_F(Board, QueryVariants) {
  DrawCommandParam hit = command(CMD_CHECK_SELECT);
  hit.checkSelect.transFlag = 1;
  hit.checkSelect.shapeRect = {0, 0, 100, 100};
  hit.checkSelect.penWidth = 2;
  struct Case {
    int graph;
    GEO_Point p;
    int answer;
  } cases[] = {{2, {50, 0}, 1}, {2, {50, 50}, 0}, {3, {0, 100}, 1}, {3, {50, 60}, 0}, {4, {50, 0}, 0}};
  for (const Case& c : cases) {
    hit.checkSelect.graphType = c.graph;
    hit.checkSelect.point = c.p;
    EXPECT_EQ(render_->DrawCommand(&hit), c.answer) << c.graph << " " << c.p.x << "," << c.p.y;
  }
  hit.head.sourceId = 9;
  // The loop above leaves type 4 behind, which answers 0 here. An unknown source gives -1, to be
  // told apart from a miss.
  hit.checkSelect.graphType = 2;
  EXPECT_EQ(render_->DrawCommand(&hit), -1);
  hit.head.sourceId = 1;
  hit.checkSelect.transFlag = 0;
  hit.checkSelect.point = {25, 0};  // window: board (50, 0)
  EXPECT_EQ(render_->DrawCommand(&hit), 1);
  EXPECT_EQ(hit.checkSelect.transPoint, (GEO_Point{50, 0}));

  DrawCommandParam col = command(CMD_COLLISION_DETECT);
  col.collision.rectA = {0, 0, 10, 10};
  // The rectangles share only the edge x = 10, and touching is no collision. The next pair
  // overlaps from 5 to 10 on both axes.
  col.collision.rectB = {10, 0, 20, 10};
  EXPECT_EQ(render_->DrawCommand(&col), 0);
  col.collision.rectB = {5, 5, 20, 20};
  EXPECT_EQ(render_->DrawCommand(&col), 1);
  col.head.sourceId = 9;
  EXPECT_EQ(render_->DrawCommand(&col), -1);

  // Source 9 does not exist; it is passed over and the command still answers 0.
  const int32_t ids[] = {1, 9};
  // Layer position 2 stands for both layers here, as the two flags checked below show.
  DrawCommandParam sync = command(CMD_SYNC_SOURCE, 0, 2);
  sync.syncSource.sourceIds = ids;
  sync.syncSource.count = 2;
  DrawCommandParam clear = command(CMD_CLEAR_BOARD);
  // Clearing takes the flush request off a layer, so that the requests found after the sync come
  // from the sync.
  ASSERT_EQ(render_->DrawCommand(&clear), 1);
  clear.head.layerPos = 1;
  ASSERT_EQ(render_->DrawCommand(&clear), 1);
  EXPECT_EQ(render_->DrawCommand(&sync), 0);
  EXPECT_EQ(render_->flush_flag(1, 0), draw::kFlushRequested);
  EXPECT_EQ(render_->flush_flag(1, 1), draw::kFlushRequested);
  EXPECT_FALSE(render_->force_repaint());
  // Position 10 asks for a forced repaint of the window, which position 2 did not do.
  sync.head.layerPos = 10;
  EXPECT_EQ(render_->DrawCommand(&sync), 0);
  EXPECT_TRUE(render_->force_repaint());
}

TEST_F(Board, LayoutSnapshotAndPictureInputRefuseBadSizes) {
  BoardLayoutEntry entries[11] = {};
  // Eleven entries with ids 2 to 12, one more than a layout takes. With a count of 10 the last one
  // used has index 9 and id 11, which is the top source expected below.
  for (int i = 0; i < 11; ++i) entries[i] = {i + 2, 64, 64, i + 2};
  DrawCommandParam layout = command(CMD_BOARD_LAYOUT);
  layout.boardLayout.layoutEntries = entries;
  for (int count : {0, 11}) {
    layout.boardLayout.count = count;
    EXPECT_EQ(render_->DrawCommand(&layout), -1) << count;
  }
  layout.boardLayout.count = 10;
  EXPECT_EQ(render_->DrawCommand(&layout), 0);
  EXPECT_EQ(render_->top_source_id(), 11);

  DrawCommandParam snap = command(CMD_SAVE_SNAPSHOT);
  // Fills the array to its last byte, so a search for the end of the string would run past it
  // unless it is bounded by the array's size.
  std::memset(snap.path.path, 'a', sizeof snap.path.path);
  EXPECT_EQ(render_->DrawCommand(&snap), -1) << "no terminating NUL within the path";

  // A picture takes three bytes for every two pixels: 64 x 48 needs 4608 and the buffer has 4607.
  // The same buffer is long enough for 64 x 40, which needs 3840, so a longer input than needed is
  // accepted.
  const std::vector<uint8_t> picture(64 * 48 * 3 / 2 - 1);
  EXPECT_EQ(render_->InputMediaFrame(picture.data(), int(picture.size()), 64, 48), -1);
  EXPECT_EQ(render_->InputMediaFrame(picture.data(), int(picture.size()), 64, 40), 0);
  EXPECT_EQ(render_->InputMediaFrame(nullptr, 0, 64, 40), -1);
}

TEST_F(Board, SnapshotLeavesTheLiveBoardAlone) {
  // Drawn on the up layer only, so the down layer under it is still white when the snapshot is
  // taken.
  DrawElementParam up = rectangle(1, 1, {0, 0, 100, 100}, 0xFF00FF00, 1);
  ASSERT_EQ(render_->DrawElement(&up), 1);
  std::string dir_text = (std::filesystem::temp_directory_path() / "boardpaint-XXXXXX").string();
  char* dir = dir_text.data();
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/snap.png";
  DrawCommandParam snap = command(CMD_SAVE_SNAPSHOT);
  std::snprintf(snap.path.path, sizeof snap.path.path, "%s", path.c_str());
  EXPECT_EQ(render_->DrawCommand(&snap), 0);
  // Zeroed, so the size check below fails cleanly if stat does not fill it in.
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  EXPECT_EQ(layer_pixel(*render_, 1, 0, 50, 50), 0xFFFFFFFFu) << "up layer not baked into the board";
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace boardpaint
