/*
 * Pins down the hit test in its two steps: a point and a tolerance become a small pixel rectangle,
 * and that rectangle is tested against a shape's outline. The answer is 1 for a hit, 0 for a miss
 * and -1 for an unknown shape kind. Rectangle overlap is checked on its own.
 */
#include "plugin/drawing/hit_test.h"

#include <gtest/gtest.h>

namespace {

TEST(HitTest, HitRectangleAroundAPoint) {
  // The rectangle reaches twice the tolerance to each side: 100 - 6 = 94, and 12 wide.
  const draw::PixelRect inside = draw::hit_rect({100, 50}, 3);
  EXPECT_EQ(inside.x, 94);
  EXPECT_EQ(inside.y, 44);
  EXPECT_EQ(inside.width, 12);
  EXPECT_EQ(inside.height, 12);
  // The left edge would be 4 - 6 = -2 and is held at 0. The width is then 6, not the 10 that
  // cutting at 0 would leave.
  const draw::PixelRect at_edge = draw::hit_rect({4, 50}, 3);
  EXPECT_EQ(at_edge.x, 0);
  EXPECT_EQ(at_edge.width, 6);
  EXPECT_EQ(at_edge.height, 12);
}

// Only outlines count, so points well inside a closed shape miss. With tolerance 2 the point {100,
// 101} covers y from 97 to 105 and meets the line at 100, while {100, 110} starts at 106 and
// misses it.
TEST(HitTest, PointsAgainstShapes) {
  const GEO_Point flat[] = {{0, 100}, {200, 100}};
  const GEO_Point diagonal[] = {{0, 0}, {200, 200}};
  struct Case {
    const char* what;
    draw::ShapeQuery shape;
    GEO_Point point;
    int expected;
  } cases[] = {
      {"on a flat line", {0, {}, flat, 2, 2}, {100, 101}, 1},
      {"below a flat line", {0, {}, flat, 2, 2}, {100, 110}, 0},
      {"on a diagonal line", {0, {}, diagonal, 2, 2}, {100, 100}, 1},
      {"a line without points", {0, {}, nullptr, 0, 2}, {100, 100}, 0},
      {"inside an ellipse's ring", {1, {100, 100, 300, 200}, nullptr, 0, 2}, {200, 150}, 0},
      {"on an ellipse's outline", {1, {100, 100, 300, 200}, nullptr, 0, 2}, {100, 150}, 1},
      {"on a rectangle's edge", {2, {100, 100, 300, 200}, nullptr, 0, 2}, {300, 150}, 1},
      {"inside a rectangle", {2, {100, 100, 300, 200}, nullptr, 0, 2}, {200, 150}, 0},
      {"a triangle's apex", {3, {0, 0, 100, 100}, nullptr, 0, 2}, {50, 0}, 1},
      {"a triangle's left corner", {3, {0, 0, 100, 100}, nullptr, 0, 2}, {0, 100}, 1},
      {"a triangle's right corner", {3, {0, 0, 100, 100}, nullptr, 0, 2}, {100, 100}, 1},
      {"inside a triangle", {3, {0, 0, 100, 100}, nullptr, 0, 2}, {50, 60}, 0},
      {"an unknown shape", {4, {0, 0, 100, 100}, nullptr, 0, 2}, {50, 0}, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(draw::shape_hit(c.shape, draw::hit_rect(c.point, c.shape.tolerance)), c.expected) << c.what;
  }
}

TEST(HitTest, AHugeToleranceFromARecordIsSampledCoarsely) {
  // A pen width of 100,000 would ask for a mask of 6.4e11 samples at full
  // resolution; the answer must still come, from a bounded mask.
  const draw::ShapeQuery shape{2, {100, 100, 300, 200}, nullptr, 0, 100000};
  // The same point misses this rectangle at tolerance 2. Here the outline is so thick that it
  // covers the inside, so the answer turns to 1.
  EXPECT_EQ(draw::shape_hit(shape, draw::hit_rect({200, 150}, 100000)), 1);
}

// Right and bottom edges are exclusive: a rectangle ending at 10 shares no pixel with one starting
// at 10.
TEST(HitTest, TouchingRectanglesDoNotOverlap) {
  EXPECT_FALSE(draw::rects_overlap({0, 0, 10, 10}, {10, 0, 20, 10}));
  EXPECT_TRUE(draw::rects_overlap({0, 0, 10, 10}, {5, 5, 20, 20}));
  EXPECT_FALSE(draw::rects_overlap({0, 0, 10, 10}, {0, 10, 10, 20}));
  EXPECT_FALSE(draw::rects_overlap({0, 0, 0, 10}, {0, 0, 10, 10})) << "an empty rectangle";
}

}  // namespace
