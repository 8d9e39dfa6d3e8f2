/*
 * Checks how recorded text becomes a layout and then pixels. The layout cases call the layout
 * function directly with an injected text size, so they need no fonts. The engine cases build a
 * text element, hand it to an engine that draws on the fake host's layers, and look at the return
 * code, 1 for drawn and -1 for refused. Where a draw must succeed they also read the layer's
 * pixels or the element the engine changed.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "plugin/drawing/draw_engine.h"
#include "plugin/drawing/tests/fake_host.h"
#include "plugin/drawing/text_layout.h"

namespace {

using draw::RenderKind;
using draw::testing::extent_of;
using draw::testing::FakeHost;
using draw::testing::pictures;

// Expected sizes are the used area plus one pixel. In the right edge case 1920 - 1800 leaves 120
// pixels, so the width is 121, and 6 lines of 46 give a height of 277. In the last case 2400
// pixels of text over a width of 300 make 8 lines.
TEST(TextLayout, FixedAndMeasuredLayouts) {
  struct Case {
    const char* what;
    draw::TextLayoutInput in;
    double bw, bh;  // the injected measure
    // The fixed cases pass a measure of 0 x 0, so a layout that used the measure would not give
    // their rectangles.
    bool fixed;
    // Held as x, y, width and height. The turned case expects it relative to the point {10, 20}:
    // -500 - 10 = -510 and 100 - 20 = 80.
    draw::RectF rect;
    // Held as edges in source coordinates, so right is rect.x + rect.width when the text is
    // measured: 1800 + 121 = 1921.
    GEO_Rect box;
  } cases[] = {
      {"a box inside the source is drawn into itself",
       {{100, 100, 300, 140}, {0, 0}, 0, 1, 20, 1920, false}, 0, 0, true,
       {100, 100, 200, 40}, {100, 100, 300, 140}},
      {"the whiteboard's own box is one pixel larger",
       {{100, 100, 300, 140}, {0, 0}, 0, 1, 20, 1920, true}, 0, 0, true,
       {100, 100, 201, 41}, {100, 100, 300, 140}},
      {"a turned text always keeps its box",
       {{-500, 100, 3000, 140}, {10, 20}, 30, 1, 20, 1920, false}, 0, 0, true,
       {-510, 80, 3500, 40}, {-500, 100, 3000, 140}},
      {"a text that fits gets its measured size plus one",
       {{100, 100, 120, 140}, {0, 0}, 0, 0, 40, 1920, false}, 200, 46, false,
       {100, 100, 201, 47}, {100, 100, 301, 147}},
      {"near the right edge: 2 characters a line, 6 lines",
       {{1800, 300, 1850, 340}, {0, 0}, 0, 0, 40, 1920, false}, 400, 46, false,
       {1800, 300, 121, 277}, {1800, 300, 1921, 577}},
      {"left of the source: pulled to its left edge",
       {{-50, 300, 300, 340}, {0, 0}, 0, 0, 40, 1920, false}, 2400, 46, false,
       {0, 300, 301, 46 * 8 + 1}, {0, 300, 301, 300 + 46 * 8 + 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const draw::TextLayout out = draw::lay_out_text(c.in, c.bw, c.bh);
    EXPECT_EQ(out.fixed, c.fixed);
    EXPECT_DOUBLE_EQ(out.rect.x, c.rect.x);
    EXPECT_DOUBLE_EQ(out.rect.y, c.rect.y);
    EXPECT_DOUBLE_EQ(out.rect.width, c.rect.width);
    EXPECT_DOUBLE_EQ(out.rect.height, c.rect.height);
    EXPECT_EQ(out.box.left, c.box.left);
    EXPECT_EQ(out.box.right, c.box.right);
    EXPECT_EQ(out.box.bottom, c.box.bottom);
  }
}

// Gives an element that the engine accepts on a 400 x 200 source, with 10 pixels spare on each
// side. A test then spoils one field, so a refusal can come only from that field.
DrawElementParam text(const char* s, int trans_flag) {
  DrawElementParam e = MakeDrawElement(ELEMENT_TEXT);
  e.sourceId = 1;
  e.transFlag = trans_flag;
  e.color = 0xFF000000;
  e.centralPt = {0, 0};
  e.text.rect = {10, 10, 390, 190};
  e.text.fontSize = 20;
  e.text.text = s;
  return e;
}

TEST(DrawEngine, TextLengthFamiliesAndStyles) {
  FakeHost host(RenderKind::kVirtualLayer);
  host.add_source(1, 400, 200, {0, 0, 400, 200});
  draw::DrawEngine engine(host, pictures());
  // The limit counts bytes and is inclusive: exactly kMaxTextBytes is drawn, one more is refused.
  const std::string longest(draw::kMaxTextBytes, 'a');
  const std::string too_long(draw::kMaxTextBytes + 1, 'a');
  DrawElementParam ok = text(longest.c_str(), 1);
  EXPECT_EQ(engine.DrawMPUText(ok), 1);
  // A return of 1 alone would not show that the long text left any ink.
  EXPECT_GT(extent_of(host.source(0).layers[0]).width(), 0);
  DrawElementParam refused = text(too_long.c_str(), 1);
  EXPECT_EQ(engine.DrawMPUText(refused), -1);
  DrawElementParam family = text("x", 1);
  family.text.fontFamily = 4;
  EXPECT_EQ(engine.DrawMPUText(family), -1);
  DrawElementParam style = text("x", 1);
  style.text.fontStyle = 4;
  EXPECT_EQ(engine.DrawMPUText(style), -1);
  // A recorded size beyond any layer is refused before Pango lays it out.
  for (int size : {0, -5, draw::kMaxFontSize + 1, 2000000000}) {
    DrawElementParam huge = text("x", 1);
    huge.text.fontSize = size;
    EXPECT_EQ(engine.DrawMPUText(huge), -1) << size;
  }
}

TEST(DrawEngine, WindowModeScalesTheFontAndWritesItBack) {
  FakeHost host(RenderKind::kVirtualLayer);
  // The stretch agrees with the source below: 400 x 200 window pixels times 1.5 are its 600 x 300
  // layer pixels.
  host.stretch = 1.5f;
  host.add_source(1, 600, 300, {0, 0, 400, 200});
  draw::DrawEngine engine(host, pictures());
  DrawElementParam e = text("scaled", 0);
  e.text.rect = {10, 10, 200, 60};
  ASSERT_EQ(engine.DrawMPUText(e), 1);
  // The engine changes the caller's element: 20 * 1.5 = 30. Drawing the same element again would
  // start from 30, so the next case builds a new one.
  EXPECT_EQ(e.text.fontSize, 30);
  host.window_width_value = 0;
  DrawElementParam no_window = text("scaled", 0);
  EXPECT_EQ(engine.DrawMPUText(no_window), -1);
}

TEST(DrawEngine, TextFromARecordingInGbkIsDrawn) {
  FakeHost host(RenderKind::kWhiteBoard);
  host.add_source(1, 400, 200);
  draw::DrawEngine engine(host, pictures());
  const char gbk[] = "\xd6\xd0\xce\xc4";  // 中文 in GBK
  struct Case {
    std::string_view recorded;
    const char* shown;
  } cases[] = {
      {gbk, "中文"},
      {"\xd2\xbb\xd2\xb5", "一业"},  // also valid UTF-8 ("һҵ"): still GBK
      {"Notes 1", "Notes 1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(draw::annotation_text_utf8(c.recorded.data(), c.recorded.size()), c.shown) << c.shown;
  DrawElementParam e = text(gbk, 1);
  // The whiteboard case also fills transRect, which the helper leaves as MakeDrawElement set it.
  e.text.transRect = e.text.rect;
  ASSERT_EQ(engine.DrawMPUText(e), 1);
  EXPECT_GT(extent_of(host.source(0).layers[0]).width(), 10);
}

}  // namespace
