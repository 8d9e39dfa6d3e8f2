/*
 * Checks border drawing, name labels and still pictures by calling the drawing functions and
 * inspecting the samples they leave in planar 4:2:0 buffers. The border tests share Canvas, which
 * owns a zeroed frame, gives MapImage a view of it and reads single samples back afterwards. The
 * label and loaded picture tests look at the I420Picture that the call fills: even width and
 * height, and one and a half bytes per pixel. Bad input must give false or -1.
 */
#include "recording/blend/tile_decor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "avcore/testing/temp_dir.h"
#include "plugin/drawing/image_file.h"

namespace frameblend {
namespace {

constexpr uint32_t kRed = 0xFF000000;

// A zeroed frame with the Y plane first, then U and V at half width and half height. For 1280 x
// 720, U starts at byte 921600 and V at 1152000. Because untouched samples are 0 in every plane, a
// drawn bar stands out even in chroma, where neutral grey would be 128.
struct Canvas {
  int w, h;
  std::vector<uint8_t> data;
  Canvas(int width, int height) : w(width), h(height), data(size_t(width) * height * 3 / 2, 0) {}
  // MapImage writes through this pointer into data, which is how the accessors below see its
  // result.
  CanvasView view() { return {data.data(), w, h}; }
  uint8_t y(int x, int row) const { return data[size_t(row) * w + x]; }
  // Here x and row count chroma samples, so each is half the luma position: u(319, 50) belongs to
  // luma columns 638 and 639 of rows 100 and 101.
  uint8_t u(int x, int row) const { return data[size_t(w) * h + size_t(row) * (w / 2) + x]; }
  uint8_t v(int x, int row) const { return data[size_t(w) * h * 5 / 4 + size_t(row) * (w / 2) + x]; }
  // The luma columns of one row that carry `value`.
  std::vector<int> lumaColumns(int row, uint8_t value) const {
    std::vector<int> cols;
    for (int x = 0; x < w; ++x)
      if (y(x, row) == value) cols.push_back(x);
    return cols;
  }
};

// Both ends are included: Range(638, 641) gives 638, 639, 640, 641.
std::vector<int> Range(int from, int to) {
  std::vector<int> r;
  for (int k = from; k <= to; ++k) r.push_back(k);
  return r;
}

TEST(BorderYuv, ColourTable) {
  struct Case {
    uint32_t rgba;
    Yuv expected;
  } cases[] = {
      {kRed, {76, 85, 255}},
      {0x00FF0000, {150, 44, 21}},
      {0x0000FF00, {29, 255, 107}},
      {0xFFFFFF00, {255, 128, 128}},
      {0x00000000, {0, 128, 128}},
      {0x000000FF, {0, 128, 128}},  // the low byte is not used
  };
  // Red, green and blue sit in the top three bytes, in that order. For pure red, luma is 0.299 *
  // 255, rounded to 76.
  for (const auto& c : cases) {
    Yuv got = BorderYuv(c.rgba);
    EXPECT_EQ(got, c.expected) << std::hex << c.rgba << ": " << std::dec << int(got.y) << " " << int(got.u) << " "
                               << int(got.v);
  }
}

// Border width 4 on a 2 x 2 grid of 640 x 360 tiles on 1280 x 720: inner
// edges straddle, canvas edges lie inside.
TEST(MapImage, TwoByTwoGridColumnsAndColours) {
  Canvas c(1280, 720);
  for (int ty = 0; ty < 2; ++ty)
    for (int tx = 0; tx < 2; ++tx) ASSERT_EQ(MapImage(c.view(), 4, kRed, 640, 360, tx * 640, ty * 360), 0);

  std::vector<int> expected = Range(0, 3);
  for (int x : Range(638, 641)) expected.push_back(x);
  for (int x : Range(1276, 1279)) expected.push_back(x);
  EXPECT_EQ(c.lumaColumns(100, 76), expected) << "a row through the upper tiles";
  EXPECT_EQ(c.lumaColumns(500, 76), expected) << "a row through the lower tiles";

  // Rows: the top bar inside the canvas, the inner edge straddling 360,
  // the bottom bar inside.
  std::vector<int> rows;
  for (int r = 0; r < 720; ++r)
    if (c.y(100, r) == 76) rows.push_back(r);
  std::vector<int> expectedRows = Range(0, 3);
  for (int r : Range(358, 361)) expectedRows.push_back(r);
  for (int r : Range(716, 719)) expectedRows.push_back(r);
  EXPECT_EQ(rows, expectedRows);

  // Chroma: two columns per bar, the same layout halved.
  for (int x : {0, 1, 319, 320, 638, 639}) {
    EXPECT_EQ(c.u(x, 50), 85) << x;
    EXPECT_EQ(c.v(x, 50), 255) << x;
  }
  // Columns 2 and 318 are the nearest neighbours of the bars at 0 to 1 and 319 to 320, so a bar
  // one sample too wide fails here.
  EXPECT_EQ(c.u(2, 50), 0);
  EXPECT_EQ(c.u(318, 50), 0);
  EXPECT_EQ(c.y(320, 100), 0) << "the inside of a tile is untouched";
}

TEST(MapImage, ZeroWidthDrawsNothingAndNullCanvasFails) {
  Canvas c(64, 64);
  EXPECT_EQ(MapImage(c.view(), 0, kRed, 32, 32, 0, 0), 0);
  EXPECT_EQ(MapImage(c.view(), -3, kRed, 32, 32, 0, 0), 0);
  for (uint8_t b : c.data) ASSERT_EQ(b, 0);
  EXPECT_EQ(MapImage(CanvasView{nullptr, 64, 64}, 4, kRed, 32, 32, 0, 0), -1);
}

// A tile partly outside the canvas, or a border wider than the tile, only
// draws what lies on the canvas (ASan watches the writes).
TEST(MapImage, BarsAreClippedToTheCanvas) {
  // The fields are border width, tile size and tile position. With -20 all four tile edges lie off
  // the canvas; in the last case a 6 wide bar centred on 2 would start at -1.
  struct Case {
    int n, w, h, x, y;
  } cases[] = {{8, 100, 100, 30, 30}, {8, 100, 100, -20, -20}, {16, 8, 8, 60, 60}, {64, 64, 64, 0, 0}, {6, 40, 40, 2, 2}};
  for (const auto& k : cases) {
    Canvas c(64, 64);
    EXPECT_EQ(MapImage(c.view(), k.n, kRed, k.w, k.h, k.x, k.y), 0);
  }
}

TEST(RenderLabel, EvenSizedI420) {
  for (const char* name : {"Alice", "张三的摄像头", "W", "a very long participant name with many words"}) {
    I420Picture label;
    ASSERT_TRUE(RenderLabel(name, &label)) << name;
    EXPECT_GT(label.width, 0) << name;
    EXPECT_GT(label.height, 0) << name;
    EXPECT_EQ(label.width % 2, 0) << name;
    EXPECT_EQ(label.height % 2, 0) << name;
    EXPECT_EQ(label.data.size(), size_t(label.width) * label.height * 3 / 2) << name;
    // Grey field with lighter text: both grey and brighter luma appear.
    int brighter = 0;
    // The Y plane comes first in data, so the first width * height bytes are luma alone.
    for (int k = 0; k < label.width * label.height; ++k) brighter += label.data[size_t(k)] > 140;
    EXPECT_GT(brighter, 0) << name;
  }
}

TEST(RenderLabel, EmptyOrInvalidNameGivesNoLabel) {
  I420Picture label;
  EXPECT_FALSE(RenderLabel("", &label));
  EXPECT_TRUE(label.empty());
  EXPECT_FALSE(RenderLabel(nullptr, &label));
  // These bytes are not valid UTF-8. The space ends the hex escape; without it the b of "broken"
  // would be read as another hex digit.
  EXPECT_FALSE(RenderLabel("\xff\xfe broken", &label));
  // All 100 bytes are filled and no terminating zero follows, so the call has to give up without
  // finding an end.
  char unterminated[100];
  std::fill(std::begin(unterminated), std::end(unterminated), 'x');
  EXPECT_FALSE(RenderLabel(unterminated, &label));
}

TEST(GetPictureWH, OddSizesAreRoundedDownAndBadFilesGiveNoPicture) {
  avtest::TempDir dir;
  const std::string png = dir.path() + "/odd.png";
  std::vector<uint8_t> argb(size_t(641) * 361 * 4, 0xFF);
  std::string error;
  ASSERT_TRUE(draw::save_argb_image(png.c_str(), draw::ImageFormat::kPng, argb.data(), 641, 361, 641 * 4, &error))
      << error;
  I420Picture picture;
  ASSERT_TRUE(GetPictureWH(png.c_str(), &picture));
  EXPECT_EQ(picture.width, 640);
  EXPECT_EQ(picture.height, 360);
  EXPECT_EQ(picture.data.size(), size_t(640) * 360 * 3 / 2);

  // picture still holds the 640 x 360 image from the successful load, so the check for empty shows
  // that a failed load clears earlier content.
  EXPECT_FALSE(GetPictureWH((dir.path() + "/missing.png").c_str(), &picture));
  EXPECT_TRUE(picture.empty());
  const std::string junk = dir.path() + "/junk.png";
  FILE* f = fopen(junk.c_str(), "wb");
  fputs("not a picture", f);
  fclose(f);
  EXPECT_FALSE(GetPictureWH(junk.c_str(), &picture));
  EXPECT_TRUE(picture.empty());
  EXPECT_FALSE(GetPictureWH(nullptr, &picture));
}

TEST(BuiltInPictures, Sizes) {
  EXPECT_EQ(BackgroundPicture().width, 1280);
  EXPECT_EQ(BackgroundPicture().height, 720);
  EXPECT_EQ(PlaceholderPicture().width, 640);
  EXPECT_EQ(PlaceholderPicture().height, 360);
}

}  // namespace
}  // namespace frameblend
