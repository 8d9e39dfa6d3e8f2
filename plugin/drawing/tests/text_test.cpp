/*
 * Measures and draws real text through Pango on small surfaces. Glyph shapes depend on the
 * installed fonts, so the checks compare sizes with each other or count inked pixels inside and
 * outside a box, and do not expect exact pictures.
 */
#include "plugin/drawing/text.h"

#include <gtest/gtest.h>

#include "plugin/drawing/tests/surface_probe.h"

namespace {

// Counts over half-open ranges. Even the faintest antialiased pixel counts, so a result of 0 means
// the area was left untouched.
int drawn_pixels(draw::ArgbSurface& s, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) n += draw::testing::alpha_at(s, x, y) > 0;
  return n;
}

TEST(Text, MeasuringGrowsWithTheSizeAndTheLineBreaks) {
  draw::ArgbSurface s(10, 10);
  draw::Canvas c(s.cairo());
  double w20 = 0, h20 = 0, w40 = 0, h40 = 0, w2 = 0, h2 = 0;
  ASSERT_TRUE(draw::measure_text(c, {"宋体", draw::FontStyle::kRegular, 20}, "annotation", &w20, &h20));
  ASSERT_TRUE(draw::measure_text(c, {"宋体", draw::FontStyle::kRegular, 40}, "annotation", &w40, &h40));
  ASSERT_TRUE(draw::measure_text(c, {"宋体", draw::FontStyle::kRegular, 20}, "annotation\nnext", &w2, &h2));
  // Doubling the size should about double the measure; 1.7 leaves room for rounding and hinting.
  EXPECT_GT(w40, w20 * 1.7);
  EXPECT_GT(h40, h20 * 1.7);
  // The width is that of the widest line, and "next" is shorter than "annotation".
  EXPECT_NEAR(w2, w20, 1);
  EXPECT_GT(h2, h20 * 1.7);
  EXPECT_FALSE(draw::measure_text(c, {"宋体", draw::FontStyle::kRegular, 0}, "x", &w2, &h2));
}

TEST(Text, ChineseTextIsDrawnInsideItsBoxOnly) {
  draw::ArgbSurface s(200, 100);
  draw::Canvas c(s.cairo());
  // Twelve characters of size 30 cannot fit in a box 100 wide and 40 high. They wrap, and the
  // lines beyond the box must be cut at x = 120 and y = 60.
  ASSERT_EQ(draw::draw_text(c, {"微软雅黑", draw::FontStyle::kBold, 30}, "中文批注中文批注中文批注",
                            0xFF000000, {20, 20, 100, 40}),
            draw::kOk);
  EXPECT_GT(drawn_pixels(s, 20, 20, 120, 60), 100) << "glyphs were drawn";
  EXPECT_EQ(drawn_pixels(s, 0, 0, 200, 20), 0);
  EXPECT_EQ(drawn_pixels(s, 120, 0, 200, 100), 0);
  EXPECT_EQ(drawn_pixels(s, 0, 60, 200, 100), 0);
}

TEST(Text, UnderlineAddsALineBelowTheGlyphs) {
  auto ink = [](draw::FontStyle style) {
    draw::ArgbSurface s(200, 60);
    draw::Canvas c(s.cairo());
    draw::draw_text(c, {"黑体", style, 30}, "abc", 0xFF000000, {0, 0, 200, 60});
    return drawn_pixels(s, 0, 0, 200, 60);
  };
  EXPECT_GT(ink(draw::FontStyle::kUnderline), ink(draw::FontStyle::kRegular));
}

}  // namespace
