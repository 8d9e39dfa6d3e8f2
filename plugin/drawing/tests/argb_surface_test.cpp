#include "plugin/drawing/argb_surface.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct AlphaCase {
  const char* what;
  uint32_t straight;
  uint32_t premultiplied;
  uint32_t back;  // straight again after the round trip
};

TEST(ArgbSurface, StraightAndPremultipliedPixels) {
  const AlphaCase cases[] = {
      {"opaque pixels are the same in both forms", 0xFF123456, 0xFF123456, 0xFF123456},
      {"transparent white loses its colour", 0x00FFFFFF, 0x00000000, 0x00000000},
      {"half-transparent red keeps its colour", 0x80FF0000, 0x80800000, 0x80FF0000},
      {"a faint pixel comes back close", 0x10FF8040, 0x10100804, 0x10FF8040},
  };
  for (const AlphaCase& c : cases) {
    SCOPED_TRACE(c.what);
    draw::ArgbSurface surface(1, 1);
    ASSERT_TRUE(surface.valid());
    surface.load_straight(reinterpret_cast<const uint8_t*>(&c.straight), 4);
    EXPECT_EQ(*reinterpret_cast<uint32_t*>(surface.pixels()), c.premultiplied);
    uint32_t out = 0;
    surface.store_straight(reinterpret_cast<uint8_t*>(&out), 4);
    EXPECT_EQ(out, c.back);
  }
}

TEST(ArgbSurface, RefusesSizesItCannotHold) {
  EXPECT_FALSE(draw::ArgbSurface(0, 10).valid());
  EXPECT_FALSE(draw::ArgbSurface(10, -1).valid());
  EXPECT_FALSE(draw::ArgbSurface(16385, 1).valid());
  EXPECT_TRUE(draw::ArgbSurface(16384, 1).valid());
}

TEST(ArgbSurface, RowsOfAWiderCallerBufferAreHonoured) {
  // Two rows of two pixels in a buffer of three pixels a row.
  std::vector<uint32_t> in = {0xFF000001, 0xFF000002, 0xDEADBEEF, 0xFF000003, 0xFF000004, 0xDEADBEEF};
  draw::ArgbSurface surface(2, 2);
  surface.load_straight(reinterpret_cast<const uint8_t*>(in.data()), 12);
  std::vector<uint32_t> out(6, 0);
  surface.store_straight(reinterpret_cast<uint8_t*>(out.data()), 12);
  EXPECT_EQ(out, (std::vector<uint32_t>{0xFF000001, 0xFF000002, 0, 0xFF000003, 0xFF000004, 0}));
}

// The part of a layer that holds ink, in the region's coordinates: a
// 6 x 4 buffer of which the 4 x 3 region at (1, 1) is searched.
TEST(ArgbSurface, InkBoundsOfARegion) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> inked;  // buffer pixels set
    draw::PixelRect expected;
  };
  const Case cases[] = {
      {"nothing drawn", {}, {0, 0, 0, 0}},
      {"ink outside the region only", {{0, 0}, {5, 3}, {5, 1}}, {0, 0, 0, 0}},
      {"one pixel", {{2, 2}}, {1, 1, 1, 1}},
      {"two corners span the region", {{1, 1}, {4, 3}}, {0, 0, 4, 3}},
      {"a column on the right", {{4, 2}, {4, 3}}, {3, 1, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint32_t> pixels(6 * 4, 0);
    for (auto [x, y] : c.inked) pixels[size_t(y) * 6 + size_t(x)] = 0x01000000;
    const draw::PixelRect r =
        draw::ink_bounds(reinterpret_cast<const uint8_t*>(pixels.data()), 6 * 4, draw::PixelRect{1, 1, 4, 3});
    EXPECT_EQ(r.x, c.expected.x);
    EXPECT_EQ(r.y, c.expected.y);
    EXPECT_EQ(r.width, c.expected.width);
    EXPECT_EQ(r.height, c.expected.height);
  }
}

}  // namespace
