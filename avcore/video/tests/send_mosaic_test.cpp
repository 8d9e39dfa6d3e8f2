// Mosaic regions of the send streams: the pattern, the refusals and
// pictures that got smaller than the regions.
#include "avcore/video/send_mosaic.h"

#include <gtest/gtest.h>

#include <vector>

#include "avcore/core/tests/log_capture.h"

using namespace avcore;

namespace {

// An I420 picture filled with 50, a value the mosaic never writes (16 and 235 in luma, 128 in
// chroma), so each painted sample can be told from an untouched one.
struct Picture {
  Picture(int w, int h) : width(w), height(h), bytes(size_t(w) * h * 3 / 2, 50) {}
  uint8_t Y(int x, int y) const { return bytes[size_t(y) * width + x]; }
  uint8_t U(int x, int y) const { return bytes[size_t(width) * height + size_t(y) * (width / 2) + x]; }
  uint8_t V(int x, int y) const { return bytes[size_t(width) * height * 5 / 4 + size_t(y) * (width / 2) + x]; }
  int width, height;
  std::vector<uint8_t> bytes;
};

// The pattern is a checkerboard of 4x4 luma tiles that starts dark. The samples just outside the
// region, at 8 in luma and 4 in chroma, check that painting stops at its edge.
TEST(SendMosaic, CornerRegionPattern) {
  Picture pic(640, 480);
  ASSERT_TRUE(PaintSendMosaic(pic.bytes.data(), 640, 480, {0, 0, 8, 8}, nullptr));
  const uint8_t top[8] = {16, 16, 16, 16, 235, 235, 235, 235};
  const uint8_t bottom[8] = {235, 235, 235, 235, 16, 16, 16, 16};
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(pic.Y(x, y), y < 4 ? top[x] : bottom[x]) << x << "," << y;
  EXPECT_EQ(pic.Y(8, 0), 50);
  EXPECT_EQ(pic.Y(0, 8), 50);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(pic.U(x, y), 128);
      EXPECT_EQ(pic.V(x, y), 128);
    }
  EXPECT_EQ(pic.U(4, 0), 50);
  EXPECT_EQ(pic.V(0, 4), 50);
}

TEST(SendMosaic, OddCornerAnchorsThePatternAndRoundsChromaUp) {
  Picture pic(640, 480);
  // The region covers x 3 to 8 and y 5 to 10. Tiles count from its corner, not from the picture's,
  // so the first dark tile spans x 3 to 6 and the colours flip at x 7 and y 9.
  ASSERT_TRUE(PaintSendMosaic(pic.bytes.data(), 640, 480, {3, 5, 6, 6}, nullptr));
  EXPECT_EQ(pic.Y(3, 5), 16);
  EXPECT_EQ(pic.Y(6, 5), 16);
  EXPECT_EQ(pic.Y(7, 5), 235);
  EXPECT_EQ(pic.Y(3, 9), 235);
  EXPECT_EQ(pic.Y(7, 9), 16);
  EXPECT_EQ(pic.Y(2, 5), 50);
  EXPECT_EQ(pic.Y(9, 5), 50);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const bool inside = x >= 2 && x <= 4 && y >= 2 && y <= 4;
      EXPECT_EQ(pic.U(x, y), inside ? 128 : 50) << x << "," << y;
      EXPECT_EQ(pic.V(x, y), inside ? 128 : 50) << x << "," << y;
    }
}

TEST(SendMosaic, ListRefusals) {
  avtest::LogCapture log;
  SendMosaicList list("VideoSendStream");
  // A region may touch the border (632 + 8 = 640) but not cross it (633 + 8 = 641). Overlap is
  // allowed; only an exact repeat counts as existing. Empty and negative regions are refused
  // without the "exceeds" message, hence a count of 2.
  struct Case {
    MosaicRegionParam r;
    int result;
  } cases[] = {
      {{0, 0, 0, 8}, -1},     {{-1, 0, 8, 8}, -1},   {{0, 0, 8, -2}, -1},
      {{633, 0, 8, 8}, -1},   {{0, 473, 8, 8}, -1},  {{632, 472, 8, 8}, 0},
      {{632, 472, 8, 8}, -1}, {{630, 470, 8, 8}, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(list.Add(c.r, 640, 480), c.result) << c.r.x << "," << c.r.y << "," << c.r.width << "," << c.r.height;
  EXPECT_EQ(list.Count(), 2u);
  EXPECT_EQ(log.count("mosaic region exceeds picture region"), 2u);
  EXPECT_EQ(log.count("the specified region already exist"), 1u);
  // Removal needs all four values to match, so a height of 9 finds nothing.
  EXPECT_EQ(list.Remove({630, 470, 8, 9}), -1);
  EXPECT_EQ(list.Remove({630, 470, 8, 8}), 0);
  EXPECT_EQ(list.Remove({630, 470, 8, 8}), -1);
  EXPECT_EQ(list.Count(), 1u);
}

// Add checks regions against the capture size and Paint checks them again against the picture it
// gets. The region at 600,400 lies outside 320x240 and must be skipped whole, not clipped.
TEST(SendMosaic, RegionsOfALargerCaptureAreSkippedOnASmallerPicture) {
  SendMosaicList list("VideoSendStream");
  ASSERT_EQ(list.Add({600, 400, 40, 80}, 640, 480), 0);
  ASSERT_EQ(list.Add({300, 200, 20, 40}, 640, 480), 0);  // ends exactly at 320x240's corner
  ASSERT_EQ(list.Add({8, 8, 8, 8}, 640, 480), 0);
  Picture pic(320, 240);
  const std::vector<uint8_t> before = pic.bytes;
  list.Paint(pic.bytes.data(), 320, 240);
  EXPECT_EQ(pic.Y(319, 239), 235);  // inside the region that still fits
  EXPECT_EQ(pic.Y(8, 8), 16);
  size_t changed = 0;
  for (size_t i = 0; i < before.size(); ++i) changed += before[i] != pic.bytes[i];
  // Two regions are painted: 800 luma and 400 chroma samples for the 20x40 one, 64 and 32 for the
  // 8x8 one, 1296 in all. Any write for the skipped region would raise the count.
  EXPECT_EQ(changed, size_t(20 * 40 + 10 * 20 * 2 + 8 * 8 + 4 * 4 * 2));
}

}  // namespace
