/*
 * Checks where the draw engine puts lines, strokes, ellipses and rectangles, which source it
 * chooses for them, and how it turns a point back. With transFlag 0 the coordinates are window
 * pixels: the virtual layer finds the source under them, converts to that source's pixels and
 * writes the result into the trans fields. With transFlag 1 they are used as source pixels. The
 * tests read the answered source id, the written-back points, the layers and the flush flags.
 */
#include <gtest/gtest.h>

#include <vector>

#include "plugin/drawing/draw_engine.h"
#include "plugin/drawing/tests/fake_host.h"

namespace {

using draw::RenderKind;
using draw::testing::drawn;
using draw::testing::empty;
using draw::testing::extent_of;
using draw::testing::FakeHost;
using draw::testing::pictures;

// Source 0 names no source and leaves the choice to the engine. The trans points are not set here;
// the test that draws with trans_flag 1 fills them in itself.
DrawElementParam line(int source, int trans_flag, GEO_Point a, GEO_Point b) {
  DrawElementParam e = MakeDrawElement(ELEMENT_LINE);
  e.sourceId = source;
  e.transFlag = trans_flag;
  e.color = 0xFFFF0000;
  e.penWidth = 2;
  e.centralPt = {0, 0};
  e.line.startPt = a;
  e.line.endPt = b;
  return e;
}

DrawElementParam rectangles(int source, GEO_Rect r, int polygon, int fill) {
  DrawElementParam e = MakeDrawElement(ELEMENT_RECTANGLES);
  e.sourceId = source;
  e.transFlag = 1;
  e.color = 0xFF0000FF;
  e.penWidth = 2;
  e.centralPt = {0, 0};
  e.rectangles.rect = r;
  e.rectangles.polygonType = polygon;
  e.rectangles.fillType = fill;
  return e;
}

// Two sources side by side in the window: 1 at x 0-99, 2 at x 100-199.
struct VirtualLayer : ::testing::Test {
  // Members are built in the order they are declared, so host has to stand before the engine that
  // refers to it.
  FakeHost host{RenderKind::kVirtualLayer};
  draw::DrawEngine engine{host, pictures()};
  void SetUp() override {
    host.add_source(1, 200, 200, {0, 0, 100, 100});
    host.add_source(2, 200, 200, {100, 0, 200, 100});
    host.stretch = 2.0f;
  }
};

TEST_F(VirtualLayer, ALineInWindowPixelsLandsOnTheSourceUnderIt) {
  DrawElementParam e = line(0, 0, {110, 10}, {150, 50});
  EXPECT_EQ(engine.DrawLine(e), 2);
  // Source 2 starts at window x = 100 and is stretched by 2: (110 - 100) * 2 = 20 and 10 * 2 = 20.
  // Likewise (150, 50) becomes (100, 100), which puts (60, 60) at the middle of the line.
  EXPECT_EQ(e.line.transStartPt.x, 20);
  EXPECT_EQ(e.line.transStartPt.y, 20);
  EXPECT_EQ(e.line.transEndPt.x, 100);
  EXPECT_EQ(e.line.transEndPt.y, 100);
  EXPECT_TRUE(drawn(host.source(1).layers[0], 60, 60));
  EXPECT_EQ(extent_of(host.source(0).layers[0]).width(), 0);
}

TEST_F(VirtualLayer, ALineAcrossTwoSourcesDrawsNothing) {
  // x = 10 lies in source 1 and x = 150 in source 2; the line is refused as a whole, not cut at
  // the border.
  DrawElementParam e = line(0, 0, {10, 10}, {150, 50});
  EXPECT_EQ(engine.DrawLine(e), -1);
  EXPECT_EQ(extent_of(host.source(0).layers[0]).width(), 0);
  EXPECT_EQ(extent_of(host.source(1).layers[0]).width(), 0);
  DrawElementParam outside = line(0, 0, {500, 10}, {510, 50});
  EXPECT_EQ(engine.DrawLine(outside), -1);
  DrawElementParam missing = line(7, 1, {10, 10}, {50, 50});
  EXPECT_EQ(engine.DrawLine(missing), -1);
}

TEST_F(VirtualLayer, AStrokeFollowsTheSourceOfItsLatestPoint) {
  std::vector<GEO_Point> points = {{10, 10}, {50, 10}, {150, 10}};
  // The caller owns this array, one slot for each point; the engine fills it through the pointer.
  std::vector<GEO_Point> trans(points.size(), kUnsetPoint);
  DrawElementParam e = MakeDrawElement(ELEMENT_CURVE_PATH);
  e.sourceId = 0;
  e.penWidth = 2;
  e.color = 0xFF000000;
  e.centralPt = {0, 0};
  e.curve.points = points.data();
  e.curve.pointCount = 3;
  e.curve.transPoints = trans.data();
  EXPECT_EQ(engine.DrawCurvaPath(e), 2);
  // In source 2 the last point is (150 - 100) * 2 = 100. The second belongs to source 1 and gives
  // 50 * 2 = 100; converted for source 2 it would be -100.
  EXPECT_EQ(trans[2].x, 100);
  EXPECT_EQ(trans[1].x, 100) << "the second point was translated into source 1";
}

TEST(DrawEngine, FlushFlagsAfterADrawingWithoutDrawFlag) {
  struct Case {
    RenderKind kind;
    bool ellipse;
    uint8_t expected;
  } cases[] = {
      {RenderKind::kVirtualLayer, false, draw::kFlushRequested},  // a line leaves a pending flush
      {RenderKind::kWhiteBoard, false, draw::kFlushNone},
      {RenderKind::kVirtualLayer, true, draw::kFlushNone},
      {RenderKind::kWhiteBoard, true, draw::kFlushNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.ellipse ? "ellipse " : "line ") << static_cast<int>(c.kind));
    FakeHost host(c.kind);
    // The pending flush is set beforehand, so the result tells whether the drawing left the flag
    // alone or withdrew it.
    host.add_source(1, 100, 100, {0, 0, 100, 100}).flush[0] = draw::kFlushRequested;
    draw::DrawEngine engine(host, pictures());
    if (c.ellipse) {
      DrawElementParam e = MakeDrawElement(ELEMENT_ELLIPSE);
      e.sourceId = 1;
      e.transFlag = 1;
      e.penWidth = 2;
      e.color = 0xFF000000;
      e.centralPt = {0, 0};
      e.ellipse.rect = e.ellipse.transRect = {10, 10, 50, 30};
      EXPECT_EQ(engine.DrawEllipse(e), 1);
    } else {
      DrawElementParam e = line(1, 1, {10, 10}, {50, 50});
      e.line.transStartPt = e.line.startPt;
      e.line.transEndPt = e.line.endPt;
      EXPECT_EQ(engine.DrawLine(e), 1);
    }
    EXPECT_EQ(host.source(0).flush[0], c.expected);
  }
}

TEST(DrawEngine, TurnedShapesStandAroundTheirCentre) {
  FakeHost host(RenderKind::kVirtualLayer);
  host.add_source(1, 400, 400, {0, 0, 400, 400});
  draw::DrawEngine engine(host, pictures());
  // An ellipse of 100 x 50 turned by 90 degrees around its centre.
  DrawElementParam e = MakeDrawElement(ELEMENT_ELLIPSE);
  e.sourceId = 1;
  e.transFlag = 1;
  e.penWidth = 2;
  e.color = 0xFF000000;
  e.angle = 90;
  e.centralPt = {150, 125};
  e.ellipse.rect = {100, 100, 200, 150};
  ASSERT_EQ(engine.DrawEllipse(e), 1);
  const auto ellipse = extent_of(host.source(0).layers[0]);
  EXPECT_NEAR(ellipse.width(), 50, 2);
  EXPECT_NEAR(ellipse.height(), 100, 2);
  EXPECT_NEAR((ellipse.left + ellipse.right) / 2.0, 150, 1);

  // A rectangle (100, 100)-(300, 200) turned by 90 degrees around (200, 150).
  DrawElementParam r = rectangles(1, {100, 100, 300, 200}, 0, 0);
  r.angle = 90;
  r.centralPt = {200, 150};
  // The upper layer is still empty, so extent_of measures the rectangle without the ellipse. A
  // quarter turn of 200 x 100 around (200, 150) gives x from 150 to 250; the tolerances take in
  // the pen's width.
  r.layerPos = 1;
  ASSERT_EQ(engine.DrawRectangles(r), 1);
  const auto rect = extent_of(host.source(0).layers[1]);
  EXPECT_NEAR(rect.width(), 100, 2);
  EXPECT_NEAR(rect.height(), 200, 2);
  EXPECT_NEAR(rect.left, 150, 1);
}

TEST(DrawEngine, RectangleVariants) {
  FakeHost host(RenderKind::kVirtualLayer);
  host.add_source(1, 200, 200, {0, 0, 200, 200});
  draw::DrawEngine engine(host, pictures());
  DrawElementParam bad_fill = rectangles(1, {10, 10, 50, 50}, 0, 4);
  EXPECT_EQ(engine.DrawRectangles(bad_fill), -1);
  DrawElementParam bad_polygon = rectangles(1, {10, 10, 50, 50}, 2, 0);
  EXPECT_EQ(engine.DrawRectangles(bad_polygon), -1);
  EXPECT_EQ(extent_of(host.source(0).layers[0]).width(), 0) << "refused variants draw nothing";

  // Fill 2 would give a rectangle the checkerboard tested below; here only the outline appears,
  // with (30, 48) on the base and (30, 40) inside.
  DrawElementParam triangle = rectangles(1, {10, 10, 50, 50}, 1, 2);
  EXPECT_EQ(engine.DrawRectangles(triangle), 1);
  EXPECT_TRUE(empty(host.source(0).layers[0], 30, 40)) << "a triangle is an outline whatever the fill";
  EXPECT_TRUE(drawn(host.source(0).layers[0], 30, 48));

  DrawElementParam mosaic = rectangles(1, {100, 100, 132, 132}, 0, 2);
  EXPECT_EQ(engine.DrawRectangles(mosaic), 1);
  // Counted in squares of 4 pixels from the layer's origin, 101 / 4 + 101 / 4 = 50 is even and
  // white, 105 / 4 + 101 / 4 = 51 odd and black.
  EXPECT_EQ(draw::testing::pixel_at(host.source(0).layers[0], 101, 101), 0xFFFFFFFFu);
  EXPECT_EQ(draw::testing::pixel_at(host.source(0).layers[0], 105, 101), 0xFF000000u);
}

TEST(DrawEngine, SelectionFrameHandles) {
  struct Case {
    int16_t select;
    bool top_left, top_middle, top_right, right_middle;
  } cases[] = {
      {0x05, true, false, true, false},
      {0x0A, false, true, false, true},
      {0x100, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.select);
    FakeHost host(RenderKind::kVirtualLayer);
    host.add_source(1, 300, 300, {0, 0, 300, 300});
    draw::DrawEngine engine(host, pictures());
    DrawElementParam e = rectangles(1, {100, 100, 200, 200}, 0, 3);
    // Bits 0 and 2 stand for the two upper corners, bits 1 and 3 for the middles of the top and
    // right sides. 0x100 sets none of these and is still accepted, whereas 0 is refused below.
    e.selectType = c.select;
    ASSERT_EQ(engine.DrawRectangles(e), 1);
    auto& layer = host.source(0).layers[0];
    // Handles are 6 pen widths (12 pixels) across; corners round, edges square.
    EXPECT_EQ(drawn(layer, 95, 100), c.top_left);
    EXPECT_EQ(drawn(layer, 150, 95), c.top_middle);
    EXPECT_EQ(drawn(layer, 205, 100), c.top_right);
    EXPECT_EQ(drawn(layer, 205, 150), c.right_middle);
    // The centre of pixel (95, 95) is about 6.4 pixels from the corner at (100, 100): outside a
    // circle of radius 6, but inside a square 12 pixels wide.
    EXPECT_FALSE(drawn(layer, 95, 95)) << "a round corner handle leaves its square's corner";
  }
  FakeHost host(RenderKind::kVirtualLayer);
  host.add_source(1, 300, 300, {0, 0, 300, 300});
  draw::DrawEngine engine(host, pictures());
  DrawElementParam none = rectangles(1, {100, 100, 200, 200}, 0, 3);
  none.selectType = 0;
  EXPECT_EQ(engine.DrawRectangles(none), -1);
  DrawElementParam rotating = rectangles(1, {100, 100, 200, 200}, 0, 3);
  rotating.selectType = 0x01;
  rotating.rectangles.rotateHandle = 1;
  ASSERT_EQ(engine.DrawRectangles(rotating), 1);
  auto& layer = host.source(0).layers[0];
  EXPECT_TRUE(drawn(layer, 150, 97)) << "the handle's line rises from the top edge";
  int arc = 0;  // the circular arrow, 24 pixels across, stands on the line's end 40 pixels up
  // The line ends at y = 60, so the arrow takes up about y 36 to 60 and x 138 to 162. Its pixels
  // are only counted, without fixing its shape; (150, 30) is above it.
  for (int y = 34; y < 60; ++y)
    for (int x = 136; x < 165; ++x) arc += drawn(layer, x, y);
  EXPECT_GT(arc, 20);
  EXPECT_TRUE(empty(layer, 150, 30));
}

TEST(DrawEngine, WhiteboardWindowModeAsksForTheFirstSource) {
  FakeHost host(RenderKind::kWhiteBoard);
  host.add_source(5, 100, 100);
  host.add_source(6, 100, 100);
  draw::DrawEngine engine(host, pictures());
  // Window coordinates draw nothing on this whiteboard: the call just answers with the id of the
  // first source, 5, although 6 was named.
  DrawElementParam e = line(6, 0, {10, 10}, {50, 50});
  EXPECT_EQ(engine.DrawLine(e), 5);
  EXPECT_EQ(extent_of(host.source(0).layers[0]).width(), 0);
  EXPECT_EQ(extent_of(host.source(1).layers[0]).width(), 0);
  DrawElementParam query = MakeDrawElement(ELEMENT_ELLIPSE);
  query.sourceId = 0;
  EXPECT_EQ(engine.DrawEllipse(query), 5);
  FakeHost empty_board(RenderKind::kWhiteBoard);
  draw::DrawEngine none(empty_board, pictures());
  EXPECT_EQ(none.DrawEllipse(query), -1);
}

TEST(DrawEngine, ReverPointTurnsBackAroundTheCentre) {
  FakeHost host(RenderKind::kVirtualLayer);
  host.add_source(1, 10, 10);
  draw::DrawEngine engine(host, pictures());
  struct Case {
    int source;
    float angle;
    GEO_Point point;
    int result;
    GEO_Point expected;
  } cases[] = {
      {1, 90, {150, 100}, 0, {100, 50}},
      {1, 0, {123, 45}, 0, {123, 45}},
      {0, 0, {1, 1}, -1, {0, 0}},
      {9, 0, {1, 1}, -1, {0, 0}},
  };
  for (const Case& c : cases) {
    // Turning back goes anticlockwise: (150, 100) is 50 to the right of the centre and ends 50
    // above it, at (100, 50). Success is 0 here, not the source id.
    DrawCommandParam cmd{};
    cmd.head.cmdType = CMD_REVERSE_POINT;
    cmd.head.sourceId = c.source;
    cmd.reversePoint.angle = c.angle;
    cmd.reversePoint.point = c.point;
    cmd.reversePoint.centralPt = {100, 100};
    ASSERT_EQ(engine.reverPoint(cmd), c.result);
    if (c.result == 0) {
      EXPECT_EQ(cmd.reversePoint.transPoint.x, c.expected.x);
      EXPECT_EQ(cmd.reversePoint.transPoint.y, c.expected.y);
    }
  }
}

}  // namespace
