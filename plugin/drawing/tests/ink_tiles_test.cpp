#include "plugin/drawing/ink_tiles.h"

#include <cairo.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

// A 10 x 7 buffer whose region (1, 1, 8, 5) is cut into tiles of 3: three
// columns of tiles (the last 2 wide) and two rows (the last 2 high).
constexpr int kW = 10, kH = 7, kTile = 3;
const draw::PixelRect kRegion{1, 1, 8, 5};

std::vector<uint32_t> pixels_with(const std::vector<std::pair<int, int>>& inked) {
  std::vector<uint32_t> pixels(size_t(kW) * kH, 0);
  for (auto [x, y] : inked) pixels[size_t(y) * kW + size_t(x)] = 0x01000000;
  return pixels;
}

draw::InkTiles scan(const std::vector<uint32_t>& pixels) {
  return draw::InkTiles::scan(reinterpret_cast<const uint8_t*>(pixels.data()), kW * 4, kRegion, kTile);
}

// Region pixels covered by the rectangles, counted: 2 or more is an overlap.
std::vector<int> coverage(const std::vector<draw::PixelRect>& rects) {
  std::vector<int> covered(size_t(kRegion.width) * kRegion.height, 0);
  for (const draw::PixelRect& r : rects) {
    EXPECT_TRUE(r.width > 0 && r.height > 0 && r.x >= 0 && r.y >= 0 && r.x + r.width <= kRegion.width &&
                r.y + r.height <= kRegion.height)
        << "rect " << r.x << "," << r.y << " " << r.width << "x" << r.height;
    for (int y = r.y; y < r.y + r.height && y < kRegion.height; ++y)
      for (int x = r.x; x < r.x + r.width && x < kRegion.width; ++x) ++covered[size_t(y) * kRegion.width + x];
  }
  return covered;
}

// The region pixels of the tiles that hold any of `inked` (buffer
// coordinates), once each.
std::vector<int> tiles_of(const std::vector<std::pair<int, int>>& inked) {
  std::vector<int> expected(size_t(kRegion.width) * kRegion.height, 0);
  for (auto [bx, by] : inked) {
    const int x = bx - kRegion.x, y = by - kRegion.y;
    if (x < 0 || y < 0 || x >= kRegion.width || y >= kRegion.height) continue;
    for (int ty = y / kTile * kTile; ty < std::min(kRegion.height, (y / kTile + 1) * kTile); ++ty)
      for (int tx = x / kTile * kTile; tx < std::min(kRegion.width, (x / kTile + 1) * kTile); ++tx)
        expected[size_t(ty) * kRegion.width + tx] = 1;
  }
  return expected;
}

TEST(InkTiles, MarksTheTilesThatHoldInkAsFewRectanglesThatDoNotOverlap) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> inked;  // buffer coordinates
    size_t most_rects;
  };
  const Case cases[] = {
      {"nothing drawn", {}, 0},
      {"ink outside the region only", {{0, 0}, {9, 6}, {9, 3}, {4, 0}}, 0},
      {"one pixel in the first tile", {{1, 1}}, 1},
      {"the last pixel, in the smaller last tile", {{8, 5}}, 1},
      {"the last pixel of a whole tile", {{3, 3}}, 1},
      {"two far tiles", {{1, 1}, {8, 5}}, 2},
      {"a frame around the region", {{1, 1}, {5, 1}, {8, 1}, {1, 5}, {8, 5}}, 3},
      {"a row of tiles and a column below its end", {{1, 1}, {4, 1}, {7, 1}, {7, 4}}, 2},
      {"every tile", {{1, 1}, {4, 1}, {7, 1}, {1, 4}, {4, 4}, {7, 4}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const draw::InkTiles tiles = scan(pixels_with(c.inked));
    EXPECT_EQ(tiles.width(), kRegion.width);
    EXPECT_EQ(tiles.height(), kRegion.height);
    const std::vector<draw::PixelRect> rects = tiles.rects();
    EXPECT_EQ(tiles.empty(), rects.empty());
    EXPECT_LE(rects.size(), c.most_rects);
    EXPECT_EQ(coverage(rects), tiles_of(c.inked));
  }
}

TEST(InkTiles, UnitedKeepsWhatWasInkedBeforeAndAllOfAnotherSize) {
  const std::vector<std::pair<int, int>> before{{1, 1}}, now{{8, 5}};
  const draw::InkTiles held = scan(pixels_with(before));
  const draw::InkTiles holds = scan(pixels_with(now));
  EXPECT_EQ(coverage(holds.united(held).rects()), tiles_of({{1, 1}, {8, 5}}));
  EXPECT_EQ(coverage(holds.united(draw::InkTiles()).rects()),
            coverage({draw::PixelRect{0, 0, kRegion.width, kRegion.height}}))
      << "nothing is known of a layer of another size";
  EXPECT_TRUE(draw::InkTiles().empty());
  EXPECT_TRUE(draw::InkTiles().rects().empty());
}

// A straight copy kept by tiles must equal the whole surface stored
// straight after every change: ink added, ink erased in one tile and kept
// in another, everything erased.
TEST(InkTiles, AStraightCopyKeptByTilesEqualsTheWholeSurface) {
  constexpr int kSw = 100, kSh = 70;  // tiles of 32: the last column and row smaller
  draw::ArgbSurface surface(kSw, kSh);
  ASSERT_TRUE(surface.valid());
  struct Ink {
    int x, y, width, height;
    double alpha;
  };
  const std::vector<std::vector<Ink>> steps = {
      {{31, 3, 2, 20, 0.5}, {90, 60, 10, 10, 1.0}},
      {{32, 3, 1, 20, 0.5}, {90, 60, 10, 10, 1.0}},  // the ink left of the tile edge erased
      {{0, 0, kSw, 2, 0.3}, {0, kSh - 2, kSw, 2, 0.3}},
      {},
  };
  std::vector<uint8_t> copy;
  draw::InkTiles held;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    draw::CairoContext cr = draw::make_context(surface.cairo());
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr.get());
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
    for (const Ink& ink : steps[i]) {
      cairo_set_source_rgba(cr.get(), 0.2, 0.4, 0.9, ink.alpha);
      cairo_rectangle(cr.get(), ink.x, ink.y, ink.width, ink.height);
      cairo_fill(cr.get());
    }
    cr.reset();
    draw::store_straight_by_tiles(surface, &copy, &held);
    std::vector<uint8_t> whole(size_t(kSw) * kSh * 4, 0xEE);
    surface.store_straight(whole.data(), kSw * 4);
    EXPECT_TRUE(copy == whole);
  }
}

}  // namespace
