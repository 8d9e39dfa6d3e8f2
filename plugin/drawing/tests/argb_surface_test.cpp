/*
 * Checks ArgbSurface from outside: conversion between straight and premultiplied pixels, the sizes
 * it accepts, and row strides wider than the surface.
 */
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

// Each colour is scaled by alpha / 255 and back with rounding. In the faint case alpha is 16, so
// 0x80 becomes 128 * 16 / 255 = 8, and 8 * 255 / 16 = 127.5 has to round up to give 0x80 again.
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
  // 16384 is the longest side accepted, so one more must fail.
  EXPECT_FALSE(draw::ArgbSurface(16385, 1).valid());
  EXPECT_TRUE(draw::ArgbSurface(16384, 1).valid());
}

TEST(ArgbSurface, RowsOfAWiderCallerBufferAreHonoured) {
  // Two rows of two pixels in a buffer of three pixels a row.
  std::vector<uint32_t> in = {0xFF000001, 0xFF000002, 0xDEADBEEF, 0xFF000003, 0xFF000004, 0xDEADBEEF};
  draw::ArgbSurface surface(2, 2);
  // A stride of 12 bytes is three pixels for a surface two wide. The third is padding: skipped on
  // loading and left at 0 in `out` on storing. Opaque pixels keep their values through the
  // conversion.
  surface.load_straight(reinterpret_cast<const uint8_t*>(in.data()), 12);
  std::vector<uint32_t> out(6, 0);
  surface.store_straight(reinterpret_cast<uint8_t*>(out.data()), 12);
  EXPECT_EQ(out, (std::vector<uint32_t>{0xFF000001, 0xFF000002, 0, 0xFF000003, 0xFF000004, 0}));
}

}  // namespace
