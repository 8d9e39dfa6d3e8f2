// The composition model, the dispatch and the annotation queries of the
// render object, on a real window of the test display. The window is
// 640 x 480 and the canvas 1280 x 960, so one window pixel is two canvas
// pixels; sources 3 and 4 (640 x 480, shown at their own size) lie at
// window rectangles (0, 0, 320, 240) and (160, 120, 480, 360), 4 above 3.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plugin/drawing/layer_budget.h"
#include "plugin/drawing/tests/held_layers.h"
#include "plugin/layerpaint/layer_render.h"
#include "plugin/layerpaint/tests/layout_items.h"
#include "plugin/winrender/tests/x_test_window.h"

namespace layerpaint {
namespace {

using winrender::testing::XTestWindow;

using testing::item;

// These rectangles are in canvas pixels, and the larger order lies on top. Window point (200, 200)
// is canvas (400, 400), which both sources cover, and it answers for source 4.
const VirtualLayerInfo kCanvas = item(1, 1280, 960, kFmtI420, 0, 0, 1280, 960, 1);
const VirtualLayerInfo kSource3 = item(3, 640, 480, kFmtRgba, 0, 0, 640, 480, 2);
const VirtualLayerInfo kSource4 = item(4, 640, 480, kFmtRgba, 320, 240, 640, 480, 3);

// Nothing in this fixture calls Start, so no render thread runs. The tests draw through the public
// calls, then read the cairo surfaces and flags directly.
class Render : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the bodies use render_ without
  // checking it for null.
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the xvfb test service";
    render_ = make(window_);
  }
  // It returns a value, so it can only use EXPECT: a failed InitRender is reported, but the test
  // goes on with that render. The window is only borrowed and has to outlive the result.
  std::unique_ptr<ZRVirtualLayerRender> make(XTestWindow& window) {
    EXPECT_TRUE(window.ok());
    auto r = std::make_unique<ZRVirtualLayerRender>();
    VideoRenderCreateParam p{};
    p.width = 1280;
    p.height = 960;
    p.displayWindow = window.id();
    EXPECT_EQ(r->InitRender(&p), 0);
    return r;
  }
  // The fatal assertion returns from this helper only, not from the calling test. Without a second
  // argument it lays out render_.
  void layout(std::vector<VirtualLayerInfo> items, ZRVirtualLayerRender* r = nullptr) {
    ASSERT_EQ((r ? r : render_.get())->SetVirtualLayerInfo(1280, 960, items.data(), int(items.size())), 0);
  }
  // Alpha of a layer's pixel (premultiplied surface).
  int alpha(int source, int layer, int x, int y) {
    // The mutex is held from the lookup until the pixel is read, because the surface belongs to
    // the render. A missing layer gives -1, which fails both the "above 128" and the "equals 0"
    // checks.
    std::lock_guard lock(render_->drawing_mutex());
    draw::LayerTarget t;
    if (!render_->find_layer(source, layer, &t)) return -1;
    // Cairo requires a flush before the pixels are read directly, otherwise drawing still pending
    // might not be in the data.
    cairo_surface_flush(t.surface);
    const uint8_t* p = cairo_image_surface_get_data(t.surface) +
                       y * cairo_image_surface_get_stride(t.surface) + x * 4;
    // Byte 3 is alpha because an ARGB32 pixel is a native-endian word, on a little-endian machine.
    // x and y are not checked here, so callers must stay within the surface.
    return p[3];
  }
  // A layer's pixel as premultiplied ARGB; 0xDEADBEEF off the layer.
  uint32_t pixel(int source, int layer, int x, int y) {
    std::lock_guard lock(render_->drawing_mutex());
    draw::LayerTarget t;
    if (!render_->find_layer(source, layer, &t)) return 0xDEADBEEF;
    cairo_surface_flush(t.surface);
    // The bound is the allocated surface, which can be larger than the width and height in use
    // after a layout asks for a smaller size. Negative coordinates are not checked.
    if (x >= cairo_image_surface_get_width(t.surface) || y >= cairo_image_surface_get_height(t.surface))
      return 0xDEADBEEF;
    uint32_t v;
    std::memcpy(&v, cairo_image_surface_get_data(t.surface) + y * cairo_image_surface_get_stride(t.surface) + x * 4,
                4);
    return v;
  }
  // The pointer leads into the render's own state and is used after this lock has ended, which
  // relies on no render thread running. Tests fetch it again after a new layout. A missing layer
  // gives null, which the callers dereference unchecked.
  uint8_t* flush_flag(int source, int layer) {
    std::lock_guard lock(render_->drawing_mutex());
    draw::LayerTarget t;
    return render_->find_layer(source, layer, &t) ? t.flush_flag : nullptr;
  }

  // Members are destroyed in reverse order, so the render goes before the window it draws to. Keep
  // this order.
  XTestWindow window_{640, 480};
  std::unique_ptr<ZRVirtualLayerRender> render_;
};

// With trans_flag 1 the points are source pixels. With 0 they are window pixels, and the render
// finds the source under them, so source may be 0. The pen is 4 wide, so a line at y = 2 covers
// rows 0 to 3.
DrawElementParam line(int source, int trans_flag, GEO_Point a, GEO_Point b) {
  DrawElementParam e = MakeDrawElement(ELEMENT_LINE);
  e.sourceId = source;
  e.transFlag = trans_flag;
  e.color = 0xFFFF0000;
  e.penWidth = 4;
  e.centralPt = {0, 0};
  e.line.startPt = a;
  e.line.endPt = b;
  return e;
}

TEST_F(Render, SetVirtualLayerInfoSkipsBadItemsAndKeepsTheRest) {
  struct Case {
    const char* what;
    std::vector<VirtualLayerInfo> items;
    int kept;  // the source that must have its layers afterwards
  };
  // Each row has one bad item, just past a limit where there is one (6401, 4801), beside a valid
  // source that must survive it. In the first row the canvas itself is the bad item.
  const Case cases[] = {
      {"canvas width above 6400", {item(1, 6401, 480, kFmtI420, 0, 0, 1, 1, 1), kSource3}, 3},
      {"height above 4800", {kCanvas, item(3, 640, 4801, kFmtRgba, 0, 0, 1, 1, 2), kSource4}, 4},
      {"format 3", {kCanvas, item(3, 640, 480, 3, 0, 0, 1, 1, 2), kSource4}, 4},
      {"negative id", {kCanvas, item(-3, 640, 480, kFmtRgba, 0, 0, 1, 1, 2), kSource4}, 4},
  };
  for (const Case& c : cases) {
    // A new render for each row, so that a layer found below comes from this layout alone. It also
    // leaves render_ without a layout for the picture checks at the end.
    auto r = make(window_);
    EXPECT_EQ(r->SetVirtualLayerInfo(1280, 960, c.items.data(), int(c.items.size())), 0) << c.what;
    std::lock_guard lock(r->drawing_mutex());
    draw::LayerTarget t;
    EXPECT_TRUE(r->find_layer(c.kept, 0, &t)) << c.what;
    EXPECT_FALSE(r->find_layer(-3, 0, &t)) << c.what;
  }
  EXPECT_EQ(render_->SetVirtualLayerInfo(1280, 960, nullptr, 1), -1);
  EXPECT_EQ(render_->SetVirtualLayerInfo(1280, 960, &kCanvas, 0), -1);
  // Pictures stay refused (ignored) until a layout is taken.
  std::vector<uint8_t> picture(1280 * 960 * 3 / 2);
  // render_ has only seen two refused layouts, so this well-formed I420 picture of 1280 * 960 * 3
  // / 2 bytes is dropped yet answers 0. A null picture is an error even then.
  EXPECT_EQ(render_->InputMediaFrame(picture.data(), int(picture.size()), int64_t(1), 1280, 960), 0);
  EXPECT_EQ(render_->InputMediaFrame(static_cast<const uint8_t*>(nullptr), 0, int64_t(1), 1280, 960), -1);
}

TEST_F(Render, SizeChangeKeepsTheLargerLayerAndItsPixels) {
  layout({kCanvas, kSource3});
  DrawElementParam e = line(3, 1, {0, 2}, {10, 2});
  ASSERT_EQ(render_->DrawElement(&e), 3);
  // Checks that the ink is there before the resizes, so that a later failure means it was lost and
  // not that it was never drawn.
  ASSERT_GT(alpha(3, 0, 5, 2), 128);

  // Smaller: the layer stays 640 x 480 and shows the 320 x 240 clip.
  layout({kCanvas, item(3, 320, 240, kFmtRgba, 0, 0, 320, 240, 2)});
  {
    // The block ends the lock before alpha() takes the same mutex.
    std::lock_guard lock(render_->drawing_mutex());
    draw::LayerTarget t;
    ASSERT_TRUE(render_->find_layer(3, 0, &t));
    // The surface width is what is allocated, and t.width is the part the layout uses. Shrinking
    // changes only the second, so growing back needs no lost pixels.
    EXPECT_EQ(cairo_image_surface_get_width(t.surface), 640);
    EXPECT_EQ(t.width, 320);
    EXPECT_EQ(t.height, 240);
  }
  EXPECT_GT(alpha(3, 0, 5, 2), 128) << "pixels kept";
  // Larger: the layer grows; the old pixels stay at the top left.
  layout({kCanvas, item(3, 800, 600, kFmtRgba, 0, 0, 640, 480, 2)});
  {
    std::lock_guard lock(render_->drawing_mutex());
    draw::LayerTarget t;
    ASSERT_TRUE(render_->find_layer(3, 0, &t));
    EXPECT_EQ(cairo_image_surface_get_width(t.surface), 800);
    EXPECT_EQ(t.width, 800);
  }
  EXPECT_GT(alpha(3, 0, 5, 2), 128) << "pixels kept";
}

// A source resized while a repaint keeps the clip of one of its layers:
// the rest of the repaint stays within the kept rectangle. The down
// layer's pixels are carried over, the repaint before the resize with
// them; the up layer starts empty, and so does a source whose pixels are
// not kept (a picture source).
TEST_F(Render, AKeptClipHoldsAcrossAResize) {
  constexpr uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF;
  // The rectangle is left, top, right, bottom. With fillType 1 the inside is painted too, which
  // the probes rely on, as they all lie well away from the outline.
  auto rect = [](int layer, GEO_Rect r, uint32_t colour) {
    DrawElementParam e = MakeDrawElement(ELEMENT_RECTANGLES);
    e.sourceId = 3;
    e.transFlag = 1;
    e.color = colour;
    e.penWidth = 4;
    e.layerPos = layer;
    e.rectangles.rect = r;
    e.rectangles.fillType = 1;
    return e;
  };
  // Keep and release are built with the same source, layer and rectangle, so the two commands
  // differ only in their type.
  auto clip = [](DrawCommandType type, int layer) {
    DrawCommandParam c = MakeDrawCommand(type);
    c.head.sourceId = 3;
    c.head.layerPos = layer;
    c.clipRegion.transFlag = 1;
    c.clipRegion.rectA = {100, 100, 199, 199};
    return c;
  };
  const struct Case {
    const char* what;
    VirtualLayerInfo resized;
    // True only promises the pixels of the down layer: the up layer starts empty in every row.
    bool pixelsKept;
  } cases[] = {
      {"grown", item(3, 800, 600, kFmtRgba, 0, 0, 640, 480, 2), true},
      {"asked smaller", item(3, 320, 240, kFmtRgba, 0, 0, 320, 240, 2), true},
      {"a picture source grown", item(3, 800, 600, kFmtI420, 0, 0, 640, 480, 2), false},
  };
  for (const Case& c : cases) {
    for (int layer : {0, 1}) {
      SCOPED_TRACE(std::string(c.what) + ", layer " + std::to_string(layer));
      // make() builds the new render before the assignment destroys the old one, so for a moment
      // both use window_.
      render_ = make(window_);
      layout({kCanvas, kSource3});
      // Red goes on before the clip and fills 0 to 300 by 0 to 220. Green covers the same area but
      // may only change the clip, 100 to 199 each way. Blue starts at x = 150, so green stays
      // visible at (120, 120).
      DrawElementParam red = rect(layer, {0, 0, 300, 220}, kRed);
      ASSERT_EQ(render_->DrawElement(&red), 3);
      DrawCommandParam keep = clip(CMD_KEEP_CLIP_REGION, layer);
      ASSERT_EQ(render_->DrawCommand(&keep), 3);
      DrawElementParam green = rect(layer, {0, 0, 300, 220}, kGreen);
      ASSERT_EQ(render_->DrawElement(&green), 3);
      layout({kCanvas, c.resized});
      DrawElementParam blue = rect(layer, {150, 0, 300, 220}, kBlue);
      ASSERT_EQ(render_->DrawElement(&blue), 3);
      DrawCommandParam release = clip(CMD_RELEASE_CLIP_REGION, layer);
      ASSERT_EQ(render_->DrawCommand(&release), 3);
      const bool kept = c.pixelsKept && layer == 0;
      // All the probes lie inside 320 x 240, so they are valid for the smaller source too. (170,
      // 170) is in both the clip and the blue rectangle, while (250, 170) is in the blue rectangle
      // but right of the clip.
      EXPECT_EQ(pixel(3, layer, 170, 170), kBlue) << "the repaint after the resize was lost";
      if (kept) {
        EXPECT_EQ(pixel(3, layer, 120, 120), kGreen) << "the repaint before the resize was lost";
        EXPECT_EQ(pixel(3, layer, 50, 50), kRed) << "drawn outside the kept clip";
        EXPECT_EQ(pixel(3, layer, 250, 170), kRed) << "drawn outside the kept clip";
      } else {
        EXPECT_EQ(pixel(3, layer, 50, 50), 0u) << "drawn outside the kept clip";
        EXPECT_EQ(pixel(3, layer, 250, 170), 0u) << "drawn outside the kept clip";
      }
    }
  }
}

TEST_F(Render, CalcuSourceIdAndTransCoord) {
  layout({kCanvas, kSource3, kSource4});
  struct Case {
    GEO_Point p;
    int id;
  };
  // Points are window pixels, doubled to reach the canvas. (320, 240) is the far corner of source
  // 3 and also lies in source 4, which wins by lying above. (600, 450) becomes (1200, 900), past
  // source 4's end at (960, 720), and the canvas itself does not count as a source.
  const Case normal[] = {{{50, 50}, 3},   {{200, 200}, 4}, {{400, 300}, 4},
                         {{0, 0}, 3},     {{320, 240}, 4}, {{600, 450}, -1}};
  for (const Case& c : normal) EXPECT_EQ(render_->CalcuSourceID(c.p, -1), c.id) << c.p.x << "," << c.p.y;

  // rc is the return value and out the point expected afterwards. For source 4, window (200, 130)
  // is canvas (400, 260), and taking off its position (320, 240) leaves (80, 20).
  struct Trans {
    const char* what;
    int id;
    GEO_Point p;
    int rc;
    GEO_Point out;
  };
  const Trans trans[] = {
      {"inside source 3", 3, {100, 50}, 0, {200, 100}},
      {"on its far corner", 3, {320, 240}, 0, {640, 480}},
      {"inside source 4", 4, {200, 130}, 0, {80, 20}},
      {"outside source 3", 3, {321, 10}, -1, {-1, -1}},
      {"the canvas itself", 1, {100, 50}, 0, {200, 100}},
      {"no such source", 9, {10, 10}, -1, {7, 7}},
      {"source 0", 0, {10, 10}, -1, {7, 7}},
  };
  for (const Trans& t : trans) {
    // The 7s are a marker. An unknown source leaves them in place, while a known source that does
    // not hold the point overwrites them with -1.
    GEO_Point out{7, 7};
    EXPECT_EQ(render_->TransCoord(t.id, t.p, &out), t.rc) << t.what;
    EXPECT_EQ(out, t.out) << t.what;
  }

  // One source shown large: only its inside counts, bounds excluded.
  layout({kCanvas, kSource3, item(4, 640, 480, kFmtRgba, 320, 240, 0, 0, 3)});
  // Source 4 has a zero destination in this layout, which leaves source 3 as the large one. (0,
  // 100) is on its left edge and misses, although the edge point (0, 0) counted in the layout
  // above.
  EXPECT_EQ(render_->CalcuSourceID({0, 100}, 3), -1);
  EXPECT_EQ(render_->CalcuSourceID({100, 100}, 3), 3);
  EXPECT_EQ(render_->calc_source_id({100, 100}), 3);
}

TEST_F(Render, QueriesAnswerAsTheirTable) {
  layout({kCanvas, kSource3, kSource4});
  const GEO_Point flat[] = {{0, 100}, {200, 100}};
  const GEO_Point diagonal[] = {{0, 0}, {200, 200}};
  // The answer is 1 for a hit on the outline, 0 for a miss and -1 for an unknown graph type. No
  // test ink is drawn beforehand, so the answers come from the geometry in the command.
  struct Select {
    const char* what;
    int graph;
    GEO_Rect shape;
    const GEO_Point* points;
    int count;
    GEO_Point p;
    int answer;
  };
  const Select selects[] = {
      {"free line hit", 0, {}, flat, 2, {100, 101}, 1},
      {"free line miss", 0, {}, flat, 2, {100, 110}, 0},
      {"diagonal hit", 0, {}, diagonal, 2, {100, 100}, 1},
      {"inside the ellipse misses", 1, {100, 100, 300, 200}, nullptr, 0, {200, 150}, 0},
      {"ellipse outline hits", 1, {100, 100, 300, 200}, nullptr, 0, {100, 150}, 1},
      {"rectangle outline hits", 2, {100, 100, 300, 200}, nullptr, 0, {300, 150}, 1},
      {"triangle apex", 3, {0, 0, 100, 100}, nullptr, 0, {50, 0}, 1},
      {"triangle base corner", 3, {0, 0, 100, 100}, nullptr, 0, {100, 100}, 1},
      {"inside the triangle misses", 3, {0, 0, 100, 100}, nullptr, 0, {50, 60}, 0},
      {"unknown graph type", 4, {0, 0, 100, 100}, nullptr, 0, {50, 0}, -1},
  };
  for (const Select& s : selects) {
    // Each row needs a new command: one that has been answered keeps its answer, and a render
    // given it again returns that instead of computing.
    DrawCommandParam c = MakeDrawCommand(CMD_CHECK_SELECT);
    c.head.sourceId = 3;
    c.checkSelect.transFlag = 1;
    c.checkSelect.graphType = s.graph;
    c.checkSelect.shapeRect = s.shape;
    c.checkSelect.points = s.points;
    c.checkSelect.pointCount = s.count;
    c.checkSelect.penWidth = 2;
    c.checkSelect.point = s.p;
    EXPECT_EQ(render_->DrawCommand(&c), s.answer) << s.what;
  }

  // Source 0 with trans_flag 0 means window pixels, and the source is found from the rectangle's
  // corners. Had only a been doubled, it would start at 20 and merely touch b, which answers 0.
  // The expected 1 needs both rectangles in the same pixels.
  struct Collide {
    const char* what;
    int source, trans_flag;
    GEO_Rect a, b;
    int answer;
  };
  const Collide collides[] = {
      {"touching edges", 3, 1, {0, 0, 10, 10}, {10, 0, 20, 10}, 0},
      {"overlapping", 3, 1, {0, 0, 10, 10}, {5, 5, 20, 20}, 1},
      {"no such source", 9, 1, {0, 0, 10, 10}, {5, 5, 20, 20}, -1},
      {"window rectangle on source 3", 0, 0, {10, 10, 100, 100}, {5, 5, 20, 20}, 1},
      {"a corner over the canvas only", 0, 0, {10, 10, 600, 450}, {5, 5, 20, 20}, -1},
  };
  for (const Collide& k : collides) {
    DrawCommandParam c = MakeDrawCommand(CMD_COLLISION_DETECT);
    c.head.sourceId = k.source;
    c.collision.transFlag = k.trans_flag;
    c.collision.rectA = k.a;
    c.collision.rectB = k.b;
    EXPECT_EQ(render_->DrawCommand(&c), k.answer) << k.what;
  }

  // The answer is a source id here, not a yes or no. An unknown source gives 0, where the
  // collision query gives -1. Corners on two different sources, or one over the bare canvas, give
  // -1.
  struct Bound {
    const char* what;
    int source, trans_flag;
    GEO_Rect a;
    int answer;
  };
  const Bound bounds[] = {
      {"a known source", 3, 1, {}, 3},
      {"an unknown source answers 0", 9, 1, {}, 0},
      {"both corners on source 3", 0, 0, {10, 10, 100, 100}, 3},
      {"corners on two sources", 0, 0, {10, 10, 400, 300}, -1},
      {"a corner over the canvas only", 0, 0, {10, 10, 600, 450}, -1},
  };
  for (const Bound& b : bounds) {
    DrawCommandParam c = MakeDrawCommand(CMD_BOUND_CHECK);
    c.head.sourceId = b.source;
    c.boundCheck.transFlag = b.trans_flag;
    c.boundCheck.rectA = b.a;
    EXPECT_EQ(render_->DrawCommand(&c), b.answer) << b.what;
  }

  DrawCommandParam t = MakeDrawCommand(CMD_COORD_TRANSLATE);
  t.head.sourceId = 3;
  t.coordTranslate.point = {100, 50};
  EXPECT_EQ(render_->DrawCommand(&t), 0);
  EXPECT_EQ(t.coordTranslate.transPoint, (GEO_Point{200, 100}));
  DrawCommandParam outside = MakeDrawCommand(CMD_COORD_TRANSLATE);
  outside.head.sourceId = 3;
  // Window x 400 is canvas 800, beyond the 640 pixels of source 3.
  outside.coordTranslate.point = {400, 50};
  EXPECT_EQ(render_->DrawCommand(&outside), -1);
  EXPECT_EQ(outside.coordTranslate.transPoint, kUnsetPoint) << "left unchanged";
}

TEST_F(Render, ASecondRenderReusesTheFirstAnswer) {
  layout({kCanvas, kSource3, kSource4});
  XTestWindow other_window(640, 480);
  auto other = make(other_window);
  layout({kCanvas, kSource3, kSource4}, other.get());

  DrawCommandParam c = MakeDrawCommand(CMD_COLLISION_DETECT);
  c.head.sourceId = 3;
  c.collision.transFlag = 1;
  c.collision.rectA = {0, 0, 10, 10};
  c.collision.rectB = {5, 5, 20, 20};
  EXPECT_EQ(render_->DrawCommand(&c), 1);
  EXPECT_EQ(c.head.answerCount, 1);
  // The rectangles no longer overlap, so an answer of 1 from the second render can only be the
  // stored one. The count staying at 1 shows that it did not answer anew.
  c.collision.rectB = {50, 50, 60, 60};  // would answer 0
  EXPECT_EQ(other->DrawCommand(&c), 1);
  EXPECT_EQ(c.head.answerCount, 1);

  // A line in window pixels: the first render resolves the source and the
  // source pixels; the second draws there without resolving again.
  DrawElementParam e = line(0, 0, {20, 20}, {100, 20});
  e.layerPos = LAYER_UP;
  // The source id comes back as the return value and in result, and the doubled points are stored
  // in the element: (20, 20) becomes (40, 40) and (100, 20) becomes (200, 40).
  EXPECT_EQ(render_->DrawElement(&e), 3);
  EXPECT_EQ(e.result, 3);
  EXPECT_EQ(e.line.transStartPt, (GEO_Point{40, 40}));
  EXPECT_EQ(e.line.transEndPt, (GEO_Point{200, 40}));
  EXPECT_EQ(other->DrawElement(&e), 3);
  EXPECT_EQ(e.transFlag, 1);
  {
    std::lock_guard lock(other->drawing_mutex());
    draw::LayerTarget target;
    ASSERT_TRUE(other->find_layer(3, LAYER_UP, &target));
    cairo_surface_flush(target.surface);
    const uint8_t* p = cairo_image_surface_get_data(target.surface) +
                       40 * cairo_image_surface_get_stride(target.surface) + 120 * 4;
    // The probe is (120, 40), midway along the translated line. Had the second render taken the
    // window points as source pixels, the ink would lie at row 20 and end near x = 100.
    EXPECT_GT(p[3], 128) << "drawn at the source pixels on the second render";
  }
}

// The engine asks for the canvas stretch while it holds the render mutex.
TEST_F(Render, TextInWindowPixelsScalesItsFontWithoutDeadlock) {
  layout({kCanvas, kSource3, kSource4});
  DrawElementParam e = MakeDrawElement(ELEMENT_TEXT);
  e.transFlag = 0;
  e.color = 0xFF000000;
  e.centralPt = {0, 0};
  e.text.rect = {20, 20, 120, 60};
  e.text.fontSize = 12;
  e.text.text = "page";
  // If the stretch query locked the mutex again, this call would hang rather than fail an
  // expectation. The element names no source; 3 is found from its position in the window.
  EXPECT_EQ(render_->DrawElement(&e), 3);
  EXPECT_EQ(e.text.fontSize, 24) << "window pixels to source pixels";
}

TEST_F(Render, RefusedElementsAndCommands) {
  layout({kCanvas, kSource3, kSource4});
  DrawElementParam e = line(3, 1, {0, 0}, {10, 10});
  e.layerPos = 2;
  EXPECT_EQ(render_->DrawElement(&e), -1);
  EXPECT_EQ(e.result, 0);
  // Back to a valid layer, so that the next refusal can only be due to the element type.
  e.layerPos = 0;
  e.elementType = 7;
  EXPECT_EQ(render_->DrawElement(&e), -1);
  for (uint32_t type : {7u, 10u, 13u, 0xFFFFFFFFu}) {
    DrawCommandParam c{};
    c.head.cmdType = type;
    EXPECT_EQ(render_->DrawCommand(&c), -1) << type;
  }
  // Everything but the layer position is valid, so the -1 comes from that alone.
  DrawCommandParam select = MakeDrawCommand(CMD_CHECK_SELECT);
  select.head.sourceId = 3;
  select.head.layerPos = 5;
  select.checkSelect.transFlag = 1;
  select.checkSelect.graphType = 2;
  select.checkSelect.shapeRect = {0, 0, 10, 10};
  EXPECT_EQ(render_->DrawCommand(&select), -1) << "layer position 5";

  DrawCommandParam snap = MakeDrawCommand(CMD_SAVE_SNAPSHOT);
  std::memset(snap.path.path, 'a', sizeof snap.path.path);  // no end within 1024
  EXPECT_EQ(render_->DrawCommand(&snap), -1);
  // The copy also ends the string, so the path is now acceptable and the refusal has to come from
  // the missing picture.
  std::strcpy(snap.path.path, "/tmp/layerpaint_never.png");
  EXPECT_EQ(render_->DrawCommand(&snap), -1) << "no picture yet";
}

TEST_F(Render, SyncSourceGeoComposesIntoTheCanvasOrFlagsTheLargeSource) {
  layout({kCanvas, kSource3, kSource4});
  DrawElementParam e = line(3, 1, {0, 100}, {200, 100});
  ASSERT_EQ(render_->DrawElement(&e), 3);
  const int32_t ids[] = {3};
  DrawCommandParam c = MakeDrawCommand(CMD_SYNC_SOURCE);
  c.head.layerPos = LAYER_DOWN;
  c.syncSource.sourceIds = ids;
  c.syncSource.count = 1;
  *flush_flag(1, 0) = draw::kFlushUploaded;
  EXPECT_EQ(render_->DrawCommand(&c), 0);
  // The flag was set to uploaded just before, so this change shows that composing marked the
  // canvas layer for another upload.
  EXPECT_EQ(*flush_flag(1, 0), draw::kFlushRequested);
  // Source 3 lies at canvas (0, 0) at its own size.
  EXPECT_GT(alpha(1, 0, 100, 100), 128) << "the line in the canvas";
  EXPECT_EQ(alpha(1, 0, 100, 300), 0) << "the source's clear pixels replace the canvas's";

  // Unlike DrawElement, which refuses layer position 2, this command answers 0 for 10. A null id
  // list with a count of 1 is still refused.
  c.head.layerPos = 10;
  EXPECT_EQ(render_->DrawCommand(&c), 0);
  c.syncSource.sourceIds = nullptr;
  EXPECT_EQ(render_->DrawCommand(&c), -1);

  // Source 3 large: its flags are set and later ids are not handled.
  layout({kCanvas, kSource3, item(4, 640, 480, kFmtRgba, 320, 240, 0, 0, 3)});
  *flush_flag(3, 0) = *flush_flag(3, 1) = draw::kFlushUploaded;
  *flush_flag(1, 0) = draw::kFlushUploaded;
  // Source 3 comes first and is the large one, so handling stops there. The canvas flag staying at
  // uploaded shows that nothing was composed for source 4.
  const int32_t two[] = {3, 4};
  DrawCommandParam both = MakeDrawCommand(CMD_SYNC_SOURCE);
  both.head.layerPos = 2;
  both.syncSource.sourceIds = two;
  both.syncSource.count = 2;
  EXPECT_EQ(render_->DrawCommand(&both), 0);
  EXPECT_EQ(*flush_flag(3, 0), draw::kFlushRequested);
  EXPECT_EQ(*flush_flag(3, 1), draw::kFlushRequested);
  EXPECT_EQ(*flush_flag(1, 0), draw::kFlushUploaded) << "source 4 not composed";
}

// The layers of one render stay within their bound across any sequence of
// layouts: sources a layout no longer names give way to those it names,
// entries a layout skips (left in place) still count, and a source made again
// at a larger size counts at that size only.
TEST_F(Render, LayerMemoryStaysBoundedAcrossLayouts) {
  // The canvas is always the first item, and ids run from first to first + n - 1. At four bytes a
  // pixel a 1920 x 1080 layer takes 8,294,400 bytes, so 14 sources with two layers each come to
  // 232,243,200.
  auto sources = [](int first, int n, int fmt = kFmtRgba, int w = 1920, int h = 1080) {
    std::vector<VirtualLayerInfo> items{kCanvas};
    for (int id = first; id < first + n; ++id) items.push_back(item(id, w, h, fmt, 0, 0, 640, 480, id));
    return items;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<VirtualLayerInfo>> layouts;
    std::vector<int> made;  // sources the last layout must hold
    // 0 leaves the width unchecked.
    int made_width = 0;     // the width of their layers, when it matters
  } cases[] = {
      {"each layout names new sources", {sources(2, 14), sources(20, 14), sources(40, 14)}, {40, 46, 53}},
      {"skipped entries stay counted", {sources(2, 14), [&] {
         // Ids 2 to 15 are skipped for their format but keep the layers of the first layout. The
         // new ids 20 to 33 are added without their canvas, which is already in the list. Only the
         // old sources and the bound are checked, not whether the new ones got layers.
         auto items = sources(2, 14, 3);  // named again, but in no format the render takes
         auto fresh = sources(20, 14);
         items.insert(items.end(), fresh.begin() + 1, fresh.end());
         return items;
       }()}, {2, 14}},
      {"the largest source after another", {sources(2, 1, kFmtRgba, 6400, 4800), sources(3, 1, kFmtRgba, 6400, 4800)},
       {3}},
      // Its old layers are not counted beside the new ones.
      {"a large source grows to the largest size",
       {sources(2, 1, kFmtRgba, 3200, 2400), sources(2, 1, kFmtRgba, 6400, 4800)}, {2}, 6400},
  };
  // Ids 1 to 59 are the ones whose memory is added up. A case that uses a higher id must raise
  // this limit, or its layers go uncounted.
  std::vector<int> ids{1};
  for (int id = 2; id < 60; ++id) ids.push_back(id);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ZRVirtualLayerRender> r = make(window_);
    for (const auto& items : c.layouts) {
      layout(items, r.get());
      // Checked after each layout and not just the last, as the bound has to hold all along the
      // sequence.
      EXPECT_LE(draw::testing::held_layer_bytes(*r, ids), draw::kMaxLayerBytes);
    }
    for (int id : c.made) {
      draw::LayerTarget t;
      std::lock_guard lock(r->drawing_mutex());
      EXPECT_TRUE(r->find_layer(id, 0, &t)) << "source " << id;
      // The expectation above does not stop the test, so a missing surface has to be kept from the
      // cairo call.
      if (c.made_width > 0 && t.surface != nullptr) {
        EXPECT_EQ(cairo_image_surface_get_width(t.surface), c.made_width) << "source " << id;
      }
    }
    r->ReleaseRender();
  }
}

}  // namespace
}  // namespace layerpaint
