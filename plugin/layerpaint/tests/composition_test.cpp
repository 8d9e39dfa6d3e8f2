// The arithmetic of the composed picture, as tables.
#include "plugin/layerpaint/composition.h"
#include "plugin/drawing/layer_clip.h"
#include "plugin/layerpaint/layer_compose.h"
#include "plugin/layerpaint/tests/layout_items.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <vector>

namespace layerpaint {
namespace {

using testing::item;

// The scale is source size over destination size on each axis, and the shown size is the source
// divided by the chosen scale, taken down to even and centred. For 1280x720 into 640x480 the
// scales are 2 and 1.5: the larger gives 640x360 with 60 rows free above and below, the smaller
// gives 852x480, which starts at (640 - 852) / 2 = -106 and overhangs both sides.
TEST(CalcuSourceRect, FitsItemsByFormatAndMode) {
  struct Case {
    const char* what;
    VirtualLayerInfo item;
    int x, y, dst_w, dst_h, aspx, aspy;
    // Source pixels per shown pixel, so a larger value means a smaller picture; it is 0 when a
    // destination side is 0.
    float stretch;
    GEO_Rect rect;
  };
  // The clip leaves the right half, 640x720. Into 640x360 its scales are 1 and 2, so it shows as
  // 320x360 starting at x = 160; the full 1280 width would have filled the row.
  VirtualLayerInfo clipped = item(3, 1280, 720, kFmtRgba, 0, 0, 640, 480);
  clipped.clipLeft = 640;
  clipped.clipRight = 1280;
  clipped.clipBottom = 720;
  // In the odd-size row 750 / (1000 / 333) is 249.75, which goes down to 248 and starts at (333 -
  // 248) / 2 = 42. A destination of no width still gets a rectangle, an empty one centred at y =
  // 240.
  const Case cases[] = {
      {"RGBA takes the larger scale", item(3, 1280, 720, kFmtRgba, 0, 0, 0, 0), 0, 0, 640, 480, 0, 0, 2.0f,
       {0, 60, 640, 420}},
      {"canvas in fill mode takes the smaller", item(1, 1280, 720, kFmtI420, 0, 0, 0, 0), 0, 0, 640, 480, -2, -2,
       1.5f, {-106, 0, 746, 480}},
      {"canvas in fit mode takes the larger", item(1, 1280, 720, kFmtI420, 0, 0, 0, 0), 0, 0, 640, 480, 0, 0, 2.0f,
       {0, 60, 640, 420}},
      {"offset moves the rectangle", item(3, 640, 480, kFmtRgba, 0, 0, 0, 0), 10, 20, 320, 240, 0, 0, 2.0f,
       {10, 20, 330, 260}},
      {"a clip counts, not the source", clipped, 0, 0, 640, 360, 0, 0, 2.0f, {160, 0, 480, 360}},
      {"odd shown sizes go down to even", item(3, 1000, 750, kFmtRgba, 0, 0, 0, 0), 0, 0, 333, 333, 0, 0,
       1000.0f / 333, {0, 42, 332, 290}},
      {"a zero destination draws nothing", item(3, 640, 480, kFmtRgba, 0, 0, 0, 0), 0, 0, 0, 480, 0, 0, 0.0f,
       {0, 240, 0, 240}},
  };
  for (const Case& c : cases) {
    Fit fit = fit_item(c.item, c.x, c.y, c.dst_w, c.dst_h, c.aspx, c.aspy);
    // The scale is a float quotient such as 1000 / 333, so it is compared with a tolerance, while
    // the rectangle is whole pixels and must match exactly.
    EXPECT_NEAR(fit.stretch, c.stretch, 1e-4) << c.what;
    EXPECT_EQ(fit.rect, c.rect) << c.what;
  }
}

// Fractions are dropped before the parity is settled: 853.3 becomes 853, then 852. Negative sizes
// give 0, and so does 1e12, which no int can hold and whose direct conversion would be undefined
// behaviour.
TEST(CalcuSourceRect, EvenDown) {
  const std::pair<float, int> cases[] = {{0.5f, 0}, {1.0f, 0}, {1.9f, 0}, {2.0f, 2}, {3.99f, 2},
                                         {853.3f, 852}, {-5.0f, 0}, {1e12f, 0}};
  for (auto [in, out] : cases) EXPECT_EQ(even_down(in), out) << in;
}

// The limits of 6400 wide and 4800 high are inclusive and apply to each axis separately, for both
// formats. A source of no size with id 0 is still valid, so later arithmetic has to cope with zero
// sizes.
TEST(SetVirtualLayerInfo, ItemChecks) {
  struct Case {
    VirtualLayerInfo item;
    bool valid;
  };
  const Case cases[] = {
      {item(1, 6400, 4800, kFmtI420, 0, 0, 1, 1), true},
      {item(1, 6401, 480, kFmtI420, 0, 0, 1, 1), false},
      {item(1, 640, 4801, kFmtRgba, 0, 0, 1, 1), false},
      {item(-1, 640, 480, kFmtRgba, 0, 0, 1, 1), false},
      {item(1, -2, 480, kFmtRgba, 0, 0, 1, 1), false},
      {item(1, 640, 480, 3, 0, 0, 1, 1), false},
      {item(0, 0, 0, kFmtRgba, 0, 0, 0, 0), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(item_valid(c.item), c.valid) << c.item.sourceid << " " << c.item.srcW << "x" << c.item.srcH
                                            << " fmt " << c.item.fmt;
}

// The answer is an id only when exactly one item after the first has a destination area. Two such
// items give -1, the same as none, so a caller cannot tell these two cases apart from the result.
TEST(SetVirtualLayerInfo, LargeSourceIsTheOnlyShownItemAfterTheFirst) {
  const VirtualLayerInfo canvas = item(1, 1280, 720, kFmtI420, 0, 0, 1280, 720);
  const VirtualLayerInfo shown7 = item(7, 1280, 720, kFmtRgba, 0, 0, 1280, 720, 2);
  const VirtualLayerInfo shown8 = item(8, 640, 360, kFmtRgba, 0, 0, 640, 360, 3);
  // Its destination is 0 wide but 360 high: one zero side is enough for an item not to count as
  // shown.
  const VirtualLayerInfo hidden9 = item(9, 640, 360, kFmtRgba, 0, 0, 0, 360, 4);
  struct Case {
    std::vector<VirtualLayerInfo> items;
    int large;
  };
  const Case cases[] = {
      {{canvas, shown7}, 7},
      {{canvas, shown7, hidden9}, 7},
      {{canvas, shown7, shown8}, -1},
      {{canvas}, -1},
      {{canvas, hidden9}, -1},
      // The first item is the canvas whatever it shows.
      {{shown8, shown7}, 7},
  };
  for (const Case& c : cases)
    EXPECT_EQ(large_source_id(c.items.data(), int(c.items.size())), c.large) << c.items.size();
}

// Every clip edge over the 32-bit range, ends, 16-bit bounds and the
// source's own edges, in every combination: the shown part of the source
// (as the render takes the item, and as the raw item would give it) lies
// within the source, empty for a negative right or bottom, and the size
// the fit works with never overflows.
TEST(SetVirtualLayerInfo, NoClipValueLeavesTheSource) {
  // 18 values on four edges make 104976 clips for each source. 239 to 241 and 319 to 321 straddle
  // the source's height and width, where an off-by-one would show.
  const int32_t values[] = {INT32_MIN, INT32_MIN + 1, -65536, -32768, -1, 0, 1, 239, 240, 241, 319, 320, 321,
                            32767, 32768, 65535, INT32_MAX - 1, INT32_MAX};
  // The third source has no pixels at all, so whatever the clip says, its part has to be empty and
  // start at 0,0.
  for (const VirtualLayerInfo& source :
       {item(3, 320, 240, kFmtRgba, 0, 0, 320, 240), item(1, 320, 240, kFmtI420, 0, 0, 320, 240),
        item(4, 0, 0, kFmtRgba, 0, 0, 320, 240)}) {
    for (int32_t l : values) {
      for (int32_t t : values) {
        for (int32_t r : values) {
          for (int32_t b : values) {
            VirtualLayerInfo raw = source;
            raw.clipLeft = l, raw.clipTop = t, raw.clipRight = r, raw.clipBottom = b;
            // The clip is brought within the source once here; the raw item is kept beside it
            // because clip_rect has to hold for both.
            const VirtualLayerInfo taken = draw::clip_within_source(raw);
            for (const VirtualLayerInfo& it : {raw, taken}) {
              const draw::PixelRect c = clip_rect(it);
              // All four values are tested for being non-negative as well as for their sums: a
              // negative width could otherwise satisfy the upper bound while describing no usable
              // part.
              ASSERT_TRUE(c.x >= 0 && c.y >= 0 && c.width >= 0 && c.height >= 0 && c.x + c.width <= source.srcW &&
                          c.y + c.height <= source.srcH)
                  << "clip " << l << " " << t << " " << r << " " << b << " gives " << c.x << "," << c.y << " "
                  << c.width << "x" << c.height;
              // A negative right or bottom shows nothing.
              if (r < 0 || b < 0) {
                // The test goes by the raw r and b even for the taken item, whose edges are no
                // longer negative. Zero right and bottom edges also occur on an item without a
                // clip, so merely raising a negative edge to 0 must not bring the whole source
                // back.
                ASSERT_TRUE(c.width == 0 || c.height == 0)
                    << "clip " << l << " " << t << " " << r << " " << b << " shows " << c.width << "x" << c.height;
              }
            }
            // Nothing here asks for left <= right: a reversed clip may stay reversed as long as
            // its edges lie within the source.
            ASSERT_TRUE(taken.clipLeft >= 0 && taken.clipRight <= source.srcW && taken.clipTop >= 0 &&
                        taken.clipBottom <= source.srcH && taken.clipRight >= 0 && taken.clipBottom >= 0)
                << l << " " << t << " " << r << " " << b;
            int w = 0, h = 0;
            effective_size(taken, &w, &h);
            // A reversed clip gives a negative size, so the lower bound is minus the source's size
            // and not 0.
            ASSERT_TRUE(w >= -source.srcW && w <= source.srcW && h >= -source.srcH && h <= source.srcH)
                << l << " " << t << " " << r << " " << b << ": " << w << "x" << h;
            // With raw edges a plain right minus left can overflow, for example INT32_MAX -
            // INT32_MIN, yet the result has to stay within 16 bits.
            effective_size(raw, &w, &h);
            ASSERT_TRUE(w >= INT16_MIN && w <= INT16_MAX && h >= INT16_MIN && h <= INT16_MAX)
                << l << " " << t << " " << r << " " << b << ": " << w << "x" << h;
            // The fit is given the raw item, the harder input. Modes 0, 0 take the larger scale,
            // so the rectangle may be smaller than the 320x240 destination but never larger.
            const Fit fit = fit_item(raw, 0, 0, 320, 240, 0, 0);
            ASSERT_TRUE(fit.rect.right - fit.rect.left <= 320 && fit.rect.bottom - fit.rect.top <= 240)
                << l << " " << t << " " << r << " " << b;
          }
        }
      }
    }
  }
}

// Each axis keeps the larger of the old and new sizes. If either axis of the new item is smaller,
// both right and bottom clip edges are set to the new size: 1024x300 over 800x600 gives a 1024x600
// layer clipped to 1024, 300. With neither smaller, both edges are 0.
TEST(SetVirtualLayerInfo, LayersNeverShrink) {
  VirtualLayerInfo old = item(3, 800, 600, kFmtRgba, 0, 0, 800, 600);
  // Non-zero left and top edges show that these come from the old item, whereas the position 5
  // comes from the new one.
  old.clipLeft = 10;
  old.clipTop = 20;
  struct Case {
    const char* what;
    int w, h;
    int out_w, out_h, clip_right, clip_bottom;
  };
  const Case cases[] = {
      {"smaller: larger layer, clip to the new size", 640, 480, 800, 600, 640, 480},
      {"narrower only: still clipped", 640, 600, 800, 600, 640, 600},
      {"larger: the layer grows, no clip", 1024, 768, 1024, 768, 0, 0},
      {"wider but lower: grows one way, clipped", 1024, 300, 1024, 600, 1024, 300},
  };
  for (const Case& c : cases) {
    VirtualLayerInfo t = adapted_item(old, item(3, c.w, c.h, kFmtRgba, 5, 6, 100, 100));
    EXPECT_EQ(t.srcW, c.out_w) << c.what;
    EXPECT_EQ(t.srcH, c.out_h) << c.what;
    EXPECT_EQ(t.clipLeft, 10) << c.what;
    EXPECT_EQ(t.clipTop, 20) << c.what;
    EXPECT_EQ(t.clipRight, c.clip_right) << c.what;
    EXPECT_EQ(t.clipBottom, c.clip_bottom) << c.what;
    EXPECT_EQ(t.xPos, 5) << c.what;
  }
}

// Rectangles count y from the bottom of the window, as GL does. The 320x240 canvas in 320x480
// leaves 120 rows above and below; the half source sits at the canvas's top, so it spans rows 120
// to 240 from the top and its GL y is 480 - 240 = 240.
TEST(RenderThread, ViewportByRenderMode) {
  const VirtualLayerInfo canvas = item(1, 320, 240, kFmtI420, 0, 0, 320, 240);
  const VirtualLayerInfo source = item(7, 320, 240, kFmtRgba, 0, 0, 320, 240);
  const VirtualLayerInfo half = item(8, 160, 120, kFmtRgba, 160, 0, 160, 120);
  struct Case {
    const char* what;
    bool is_canvas;
    VirtualLayerInfo item;
    int w, h, aspx, aspy;
    // The viewport may reach outside the window, as in fill mode where 400x300 starts at y = -50;
    // the scissor then holds the drawing to the window.
    GlRect viewport, scissor;
  };
  const Case cases[] = {
      {"stretch: whole window", true, canvas, 400, 200, -1, -1, {0, 0, 400, 200}, {0, 0, 400, 200}},
      {"fit, wider window: pillars", true, canvas, 400, 200, 0, 0, {67, 0, 266, 200}, {67, 0, 266, 200}},
      {"fit, taller window: letterbox", true, canvas, 320, 480, 0, 0, {0, 120, 320, 240}, {0, 120, 320, 240}},
      {"fit, same aspect: whole window", true, canvas, 640, 480, 0, 0, {0, 0, 640, 480}, {0, 0, 640, 480}},
      {"fit source, wider window", false, source, 400, 200, 0, 0, {67, 0, 266, 200}, {67, 0, 266, 200}},
      {"fit offset source, taller window", false, half, 320, 480, 0, 0, {160, 240, 160, 120},
       {160, 240, 160, 120}},
      {"fill, wider window: cut top and bottom", true, canvas, 400, 200, -2, -2, {0, -50, 400, 300},
       {0, 0, 400, 200}},
      {"fill, taller window: cut the sides", true, canvas, 320, 480, -2, -2, {-160, 0, 640, 480},
       {0, 0, 320, 480}},
      {"ratio 1:1 in a wide window", true, canvas, 400, 200, 1, 1, {100, 0, 200, 200}, {0, 0, 400, 200}},
      {"ratio 16:9 in a tall window", true, canvas, 320, 480, 16, 9, {0, 150, 320, 180}, {0, 0, 320, 480}},
  };
  for (const Case& c : cases) {
    // 320 and 240 are the canvas size against which a source's place and size are scaled, not the
    // source's own size.
    EntryView v = entry_view(c.is_canvas, c.item, c.w, c.h, 320, 240, c.aspx, c.aspy);
    EXPECT_EQ(v.viewport, c.viewport) << c.what;
    EXPECT_EQ(v.scissor, c.scissor) << c.what;
  }
}

// Every window pixel whose linear-filtered read touches a texel of the part
// lies inside the rectangle (checked pixel by pixel, as GL samples: at the
// pixel's centre, the two texels around it on each axis), and the rectangle
// keeps within the scissor.
TEST(RenderThread, LayerDrawsCoverEveryPixelThatReadsTheInk) {
  struct Case {
    const char* what;
    GlRect viewport, scissor;
    int tw, th;
    int x, y, w, h;  // the part of the texture
  };
  // In the magnified row one texel spans two pixels, but filtering spreads it over three: pixel
  // centres 0.5, 1.5 and 2.5 from the viewport's edge all read texel 0. A rectangle of the texel's
  // bare outline would lose the third.
  const Case cases[] = {
      {"same size", {0, 0, 320, 240}, {0, 0, 320, 240}, 320, 240, 16, 56, 288, 9},
      {"1080p layer into 720p", {0, 0, 1280, 720}, {0, 0, 1280, 720}, 1920, 1080, 500, 350, 901, 301},
      {"magnified, offset view", {37, 11, 640, 480}, {0, 0, 700, 500}, 320, 240, 0, 0, 1, 1},
      {"a corner texel", {10, 20, 300, 200}, {10, 20, 300, 200}, 1920, 1080, 1919, 1079, 1, 1},
      {"cut by the scissor", {0, 0, 640, 360}, {100, 50, 200, 100}, 1280, 720, 0, 0, 1280, 720},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const GlRect r = texels_in_window(c.viewport, c.scissor, c.tw, c.th, c.x, c.y, c.w, c.h);
    EXPECT_GE(r.x, c.scissor.x);
    EXPECT_GE(r.y, c.scissor.y);
    EXPECT_LE(r.x + r.width, c.scissor.x + c.scissor.width);
    EXPECT_LE(r.y + r.height, c.scissor.y + c.scissor.height);
    auto touches = [](double centre, int origin, int size, int texels, int first, int count) {
      // At equal sizes the centre of pixel 15 maps to t = 15, so texels 15 and 16 count as read
      // and a part starting at 16 is touched, although texel 16 has no weight there. The check is
      // thus slightly stricter than the visible result.
      const double t = (centre - origin) / size * texels - 0.5;  // texel space
      // The floor matters at the first edge: t = -0.25 must give texel -1, where a cast alone
      // would give 0.
      const int lo = int(std::floor(t));
      return lo + 1 >= first && lo < first + count;  // texels lo and lo + 1
    };
    int missed = 0;
    for (int px = c.scissor.x; px < c.scissor.x + c.scissor.width; ++px) {
      if (px < c.viewport.x || px >= c.viewport.x + c.viewport.width) continue;
      if (!touches(px + 0.5, c.viewport.x, c.viewport.width, c.tw, c.x, c.w)) continue;
      for (int py = c.scissor.y; py < c.scissor.y + c.scissor.height; ++py) {
        if (py < c.viewport.y || py >= c.viewport.y + c.viewport.height) continue;
        // Texture row 0 lies at the top of the viewport.
        const double down = c.viewport.y + c.viewport.height - (py + 0.5);
        // `down` is already measured from the viewport's top; the origin is added because the
        // lambda subtracts it again.
        if (!touches(down + c.viewport.y, c.viewport.y, c.viewport.height, c.th, c.y, c.h)) continue;
        if (px < r.x || px >= r.x + r.width || py < r.y || py >= r.y + r.height) ++missed;
      }
    }
    EXPECT_EQ(missed, 0);
  }
  // Only the width is looked at: zero is how the function says that there is nothing to draw.
  EXPECT_EQ(texels_in_window({0, 0, 320, 240}, {0, 0, 320, 240}, 320, 240, 0, 0, 0, 0).width, 0) << "no ink";
  EXPECT_EQ(texels_in_window({0, 0, 320, 240}, {0, 0, 100, 100}, 320, 240, 300, 0, 20, 20).width, 0)
      << "ink beyond the scissor";
}

// A layer drawn over rectangles that overlap would blend its ink twice
// where they do: the cover holds every pixel of the rectangles exactly once.
TEST(RenderThread, LayerDrawRectanglesCoverTheirPixelsOnce) {
  struct Case {
    const char* what;
    // All rectangles must stay within 0 to 32 on both axes, since the grids below are indexed
    // without a bounds check.
    std::vector<GlRect> rects;
    size_t most;
    size_t expected_count;  // 0: any number up to `most`
    bool bounds;            // too many: the one rectangle around them
  };
  // In the cross the middle 10x10 pixels belong to both bars, and in the frame the four corners
  // belong to two bands each; these are the pixels a plain draw of the inputs would blend twice.
  const Case cases[] = {
      {"none", {}, 8, 0, false},
      {"empty ones left out", {{5, 5, 0, 4}, {1, 1, 3, 0}}, 8, 0, false},
      {"apart", {{0, 0, 4, 4}, {10, 10, 4, 4}}, 8, 2, false},
      {"one inside another", {{0, 0, 20, 20}, {5, 5, 4, 4}}, 8, 1, false},
      {"neighbours overlapping by their margins", {{0, 0, 12, 30}, {10, 0, 12, 30}, {20, 0, 10, 30}}, 8, 0, false},
      {"a cross", {{0, 10, 30, 10}, {10, 0, 10, 30}}, 8, 0, false},
      {"a frame of four bands", {{0, 0, 30, 4}, {0, 26, 30, 4}, {0, 0, 4, 30}, {26, 0, 4, 30}}, 8, 0, false},
      {"more than allowed: the bounds", {{0, 0, 4, 4}, {10, 10, 4, 4}, {20, 2, 4, 4}}, 2, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<GlRect> cover = disjoint_cover(c.rects, c.most);
    EXPECT_LE(cover.size(), c.most);
    if (c.expected_count != 0) {
      EXPECT_EQ(cover.size(), c.expected_count);
    }
    // The inputs only mark a pixel, while the cover counts it. Comparing the two therefore finds a
    // gap as 0 against 1, an overlap as 2 against 1 and a stray pixel as 1 against 0.
    std::vector<int> in_rects(32 * 32, 0), covered(32 * 32, 0);
    for (const GlRect& r : c.rects)
      for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x) in_rects[y * 32 + x] = 1;
    for (const GlRect& r : cover) {
      EXPECT_TRUE(r.width > 0 && r.height > 0);
      for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x) ++covered[y * 32 + x];
    }
    if (!c.bounds) {
      EXPECT_EQ(covered, in_rects);
    } else {
      // The bounds run to x = 20 + 4 = 24 and y = 10 + 4 = 14. They include pixels of no input, so
      // the exact comparison cannot apply here.
      EXPECT_EQ(cover.front(), (GlRect{0, 0, 24, 14}));
    }
  }
}

// The parent's size counts only when there is a parent: the first row has a 0x0 parent size with
// the flag unset and is still drawn.
TEST(RenderThread, HiddenWindowsAreNotDrawn) {
  struct Case {
    const char* what;
    WindowView window;
    bool drawn;
  };
  const Case cases[] = {
      {"shown top-level", {640, 480, true, false, 0, 0}, true},
      {"shown child of a shown parent", {640, 480, true, true, 800, 600}, true},
      {"unmapped (or a hidden parent)", {640, 480, false, false, 0, 0}, false},
      {"parent of no size (minimised)", {640, 480, true, true, 0, 0}, false},
      {"no client area", {0, 480, true, false, 0, 0}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(window_drawable(c.window), c.drawn) << c.what;
}

// A forced repaint has no new data behind it, so the pass counter ends it. The third call clears
// the flag and resets the counter, which lets the next request start from zero; the call after
// that is idle, and the render thread can sleep.
TEST(RenderThread, ForcedRepaintDrawsTwoPassesAndTheThirdEndsIt) {
  bool force = true;
  int passes = 0;
  EXPECT_EQ(pass_kind(0, &force, &passes), PassKind::kDraw);
  EXPECT_EQ(pass_kind(0, &force, &passes), PassKind::kDraw);
  EXPECT_EQ(pass_kind(0, &force, &passes), PassKind::kComposeOnly);
  EXPECT_FALSE(force);
  EXPECT_EQ(passes, 0);
  EXPECT_EQ(pass_kind(0, &force, &passes), PassKind::kIdle);
  // New data draws whatever the flag says, and does not count.
  force = true;
  // The flag and counter stay untouched while data arrives, so a repaint asked for meanwhile still
  // has its full run of passes afterwards.
  EXPECT_EQ(pass_kind(1, &force, &passes), PassKind::kDraw);
  EXPECT_EQ(pass_kind(3, &force, &passes), PassKind::kDraw);
  EXPECT_EQ(passes, 0);
  EXPECT_TRUE(force);
}

}  // namespace
}  // namespace layerpaint
