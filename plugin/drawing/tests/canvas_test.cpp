/*
 * Draws single shapes on small ARGB surfaces and reads chosen pixels back, so geometry, blending
 * and refusals are checked on real raster output. A test wraps the surface's cairo context in a
 * canvas, draws, then probes the same surface. Coordinates have y growing downward, and colours
 * are written 0xAARRGGBB.
 */
#include "plugin/drawing/canvas.h"

#include <gtest/gtest.h>

#include "plugin/drawing/tests/surface_probe.h"

namespace {

using draw::testing::alpha_at;
using draw::testing::drawn;
using draw::testing::empty;
using draw::testing::pixel_at;

constexpr uint32_t kRed = 0xFFFF0000;

// Fields not set here keep the defaults of draw::Pen; the centred outline and the solid lines
// below rely on them.
draw::Pen pen(double width) {
  draw::Pen p;
  p.color = kRed;
  p.width = width;
  return p;
}

TEST(Canvas, InsetOutlinesStayInsideTheirShape) {
  draw::ArgbSurface s(80, 80);
  draw::Canvas c(s.cairo());
  draw::Pen inset = pen(6);
  inset.alignment = draw::PenAlignment::kInset;
  ASSERT_EQ(c.draw_rectangle(inset, {20, 20, 40, 40}), draw::kOk);
  // The left edge is at x = 20 and the pen is 6 wide, so an inset stroke fills columns 20 to 25.
  // The centred one further down fills 17 to 22.
  EXPECT_TRUE(drawn(s, 21, 30));
  EXPECT_TRUE(drawn(s, 25, 30)) << "the whole width lies inside";
  EXPECT_TRUE(empty(s, 18, 30)) << "nothing outside";
  EXPECT_TRUE(empty(s, 30, 30)) << "the inside stays open";

  draw::ArgbSurface centred(80, 80);
  draw::Canvas cc(centred.cairo());
  ASSERT_EQ(cc.draw_rectangle(pen(6), {20, 20, 40, 40}), draw::kOk);
  EXPECT_TRUE(drawn(centred, 18, 30)) << "a centred outline straddles the edge";
  EXPECT_TRUE(empty(centred, 24, 30));
}

TEST(Canvas, LineCapsRoundFlatAndArrow) {
  struct Case {
    const char* what;
    draw::LineCap end;
    bool beyond_end;    // (82, 50): past the end point
    bool arrow_flank;   // (72, 52): inside an arrow head, outside the shaft
  } cases[] = {
      {"flat", draw::LineCap::kFlat, false, false},
      {"round", draw::LineCap::kRound, true, false},
      {"arrow 3 x 3 pen widths", draw::LineCap::kArrow, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    draw::ArgbSurface s(100, 100);
    draw::Canvas c(s.cairo());
    draw::Pen p = pen(4);
    p.end_cap = k.end;
    ASSERT_EQ(c.draw_line(p, {10, 50}, {80, 50}), draw::kOk);
    EXPECT_TRUE(drawn(s, 40, 50));
    // A round cap adds half the pen width, 2 pixels, and so covers column 81. Row 52 is the first
    // below the 4 pixel shaft (rows 48 to 51); the arrow head, 12 pixels long and wide, covers it
    // at x = 72.
    EXPECT_EQ(drawn(s, 81, 50), k.beyond_end);
    EXPECT_EQ(drawn(s, 72, 52), k.arrow_flank);
    EXPECT_FALSE(drawn(s, 84, 50));
  }
}

TEST(Canvas, ATranslucentLineWithMixedCapsBlendsOnce) {
  draw::ArgbSurface s(100, 100);
  draw::Canvas c(s.cairo());
  draw::Pen p = pen(10);
  p.color = 0x80FF0000;
  p.start_cap = draw::LineCap::kRound;
  p.end_cap = draw::LineCap::kArrow;
  ASSERT_EQ(c.draw_line(p, {20, 50}, {90, 50}), draw::kOk);
  // Alpha 0x80 is 128. A cap painted separately over the shaft would raise their overlap to about
  // 192; x = 60 and 62 lie where the 30 pixel arrow head begins.
  for (int x : {20, 40, 60, 62, 70}) EXPECT_NEAR(alpha_at(s, x, 50), 128, 2) << x;
}

TEST(Canvas, DashDotRepeatsEveryTwelvePenWidthsOverTwo) {
  draw::ArgbSurface s(60, 20);
  draw::Canvas c(s.cairo());
  draw::Pen p = pen(2);
  p.dash = draw::DashStyle::kDashDot;
  ASSERT_EQ(c.draw_line(p, {0, 10}, {60, 10}), draw::kOk);
  // dash 6, gap 2, dot 2, gap 2
  const bool expected[] = {true, true, true, true, true, true, false, false, true, true, false, false};
  // The pattern starts with the line at x = 0, so column x matches entry x % 12; 24 columns take
  // in two whole periods.
  for (int x = 0; x < 24; ++x) {
    EXPECT_EQ(drawn(s, x, 10), expected[x % 12]) << "x " << x;
  }
}

TEST(Canvas, AnEllipseTurnedByNinetyDegreesStandsUpright) {
  draw::ArgbSurface s(120, 120);
  draw::Canvas c(s.cairo());
  // The later call acts first on a point: the ellipse turns around its own centre at the origin
  // and is then moved to (60, 60). Its left end (-50, 0) becomes (0, -50) and lands at (60, 10).
  ASSERT_EQ(c.translate(60, 60), draw::kOk);
  ASSERT_EQ(c.rotate(90), draw::kOk);
  ASSERT_EQ(c.draw_ellipse(pen(2), {-50, -25, 100, 50}), draw::kOk);
  ASSERT_EQ(c.reset_transform(), draw::kOk);
  EXPECT_TRUE(drawn(s, 60, 10)) << "top, 50 above the centre";
  EXPECT_TRUE(drawn(s, 35, 60)) << "left, 25 beside the centre";
  EXPECT_TRUE(empty(s, 10, 60)) << "where the unturned ellipse would be";
  const draw::PointF p = c.to_surface({1, 1});
  EXPECT_DOUBLE_EQ(p.x, 1);
}

TEST(Canvas, RotationIsClockwiseOnTheScreen) {
  draw::ArgbSurface s(10, 10);
  draw::Canvas c(s.cairo());
  c.translate(100, 100);
  c.rotate(90);
  const draw::PointF p = c.to_surface({50, 0});
  EXPECT_NEAR(p.x, 100, 1e-9);
  EXPECT_NEAR(p.y, 150, 1e-9);
}

TEST(Canvas, CheckerboardSquaresStayAlignedToTheSurface) {
  for (double angle : {0.0, 30.0}) {
    SCOPED_TRACE(angle);
    draw::ArgbSurface s(32, 32);
    draw::Canvas c(s.cairo());
    c.rotate(angle);
    c.set_smoothing(draw::Smoothing::kNone);
    ASSERT_EQ(c.fill_rectangle(draw::Brush::checkerboard(0xFFFFFFFF, 0xFF000000), {-64, -64, 128, 128}),
              draw::kOk);
    // Squares are 4 pixels wide and start at the surface's origin at either angle: x / 4 + y / 4
    // is even for white, as 1 + 1 at (5, 5), and odd for black, as 0 + 3 at (1, 13).
    EXPECT_EQ(pixel_at(s, 1, 1), 0xFFFFFFFFu);
    EXPECT_EQ(pixel_at(s, 5, 1), 0xFF000000u);
    EXPECT_EQ(pixel_at(s, 9, 1), 0xFFFFFFFFu);
    EXPECT_EQ(pixel_at(s, 5, 5), 0xFFFFFFFFu);
    EXPECT_EQ(pixel_at(s, 1, 13), 0xFF000000u);
  }
}

TEST(Canvas, EllipseGradientFadesFromTheCentreToTheRim) {
  draw::ArgbSurface s(40, 40);
  draw::Canvas c(s.cairo());
  const draw::RectF e{0, 0, 40, 40};
  ASSERT_EQ(c.fill_ellipse(draw::Brush::ellipse_gradient(e, 0xFFFF0000, 0x50FF0000), e), draw::kOk);
  EXPECT_GE(alpha_at(s, 20, 20), 245);
  // Row 1 is 18.5 of 20 pixels from the centre, where a linear fade gives about 93; the tolerance
  // covers the difference from the rim's 80.
  EXPECT_NEAR(alpha_at(s, 20, 1), 0x50, 25);
  EXPECT_EQ(alpha_at(s, 1, 1), 0) << "outside the ellipse";
  EXPECT_EQ(pixel_at(s, 20, 10) & 0xFFFFFF, 0xFF0000u) << "the colour stays red";
}

TEST(Canvas, ClearingInsideAClipErasesOnlyTheRectangle) {
  draw::ArgbSurface s(40, 40);
  draw::Canvas c(s.cairo());
  ASSERT_EQ(c.clear(kRed), draw::kOk);
  ASSERT_EQ(c.set_clip({10, 10, 11, 11}), draw::kOk);
  // Transparent black blended over red would change nothing, so clear has to replace pixels. The
  // clip covers 10 to 20 in both directions.
  ASSERT_EQ(c.clear(0), draw::kOk);
  ASSERT_EQ(c.reset_clip(), draw::kOk);
  EXPECT_TRUE(empty(s, 10, 10));
  EXPECT_TRUE(empty(s, 20, 20));
  EXPECT_TRUE(drawn(s, 21, 21));
  EXPECT_TRUE(drawn(s, 9, 15));
}

TEST(Canvas, ImagesAreDrawnScaledIntoTheirRectangle) {
  draw::ArgbSurface image(2, 1);
  const uint32_t px[2] = {0xFF0000FF, 0xFF00FF00};
  image.load_straight(reinterpret_cast<const uint8_t*>(px), 8);
  draw::ArgbSurface s(40, 20);
  draw::Canvas c(s.cairo());
  ASSERT_EQ(c.draw_image(image.cairo(), {0, 0, 2, 1}, {0, 0, 20, 10}), draw::kOk);
  EXPECT_EQ(pixel_at(s, 2, 5), 0xFF0000FFu);
  EXPECT_EQ(pixel_at(s, 17, 5), 0xFF00FF00u);
  EXPECT_TRUE(empty(s, 25, 5));
  EXPECT_EQ(c.draw_image(image.cairo(), {0, 0, 0, 1}, {0, 0, 20, 10}), draw::kInvalidParameter);
}

TEST(Canvas, RefusesWhatItCannotDraw) {
  draw::ArgbSurface s(10, 10);
  draw::Canvas c(s.cairo());
  EXPECT_EQ(c.draw_line(pen(0), {0, 0}, {5, 5}), draw::kInvalidParameter);
  EXPECT_EQ(c.draw_polygon(pen(1), {{1, 1}}), draw::kInvalidParameter);
  EXPECT_EQ(c.fill_ellipse(draw::Brush::solid(kRed), {0, 0, 0, 4}), draw::kInvalidParameter);
  // A canvas on a null context can still be built and asked; it reports itself invalid and refuses
  // the line.
  draw::Canvas none(nullptr);
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(none.draw_line(pen(1), {0, 0}, {5, 5}), draw::kInvalidParameter);
}

}  // namespace
