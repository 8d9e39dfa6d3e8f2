/*
 * Checks the loading of pictures from files into I420 and the pictures built into the renderer.
 * The fixture's tests write small PNG and JPEG files into a temporary directory, load them through
 * the same entry, and look at size, colour or refusal. The other tests need no files: they read
 * the luma and chroma planes of the built-in pictures directly, measuring where caption text lies
 * by how dark its samples are.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <fstream>
#include <vector>

#include "plugin/winrender/builtin_pictures.h"
#include "plugin/winrender/picture_file.h"
#include "plugin/winrender/tests/test_files.h"

namespace winrender {
namespace {

class PictureFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    // The overload taking an error code does not throw on a filesystem error, so a failed cleanup
    // cannot fail a test that passed.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string dir_;
};

// Pure red in BT.601 studio range is about Y 81, U 90, V 240.
void expect_red(const I420Picture& p) {
  // The first sample of each plane stands for the whole, as the pictures are one flat colour. For
  // full red Y is 16 + 65.5, U is 128 - 37.8 and V is 128 + 112; the margin of 3 takes up rounding
  // and JPEG loss.
  EXPECT_NEAR(p.y()[0], 81, 3);
  EXPECT_NEAR(p.u()[0], 90, 3);
  EXPECT_NEAR(p.v()[0], 240, 3);
}

TEST_F(PictureFile, PngAndJpegBecomeI420) {
  std::string png = dir_ + "/red.png", jpeg = dir_ + "/red.jpg";
  ASSERT_TRUE(testing::write_png(png, 64, 48, 255, 0, 0));
  ASSERT_TRUE(testing::write_jpeg(jpeg, 64, 48, 255, 0, 0));
  for (const std::string& path : {png, jpeg}) {
    I420Picture picture;
    std::string error;
    ASSERT_TRUE(load_picture_file(path.c_str(), &picture, &error)) << path << ": " << error;
    EXPECT_EQ(picture.width, 64);
    EXPECT_EQ(picture.height, 48);
    // Fatal on a mismatch, because expect_red then reads from all three planes.
    ASSERT_EQ(picture.data.size(), i420_size(64, 48));
    expect_red(picture);
  }
}

TEST_F(PictureFile, OddSidesLoseTheirLastColumnOrRow) {
  std::string path = dir_ + "/odd.png";
  ASSERT_TRUE(testing::write_png(path, 33, 17, 255, 0, 0));
  I420Picture picture;
  std::string error;
  ASSERT_TRUE(load_picture_file(path.c_str(), &picture, &error)) << error;
  // I420 holds one chroma sample for each 2 x 2 block, so both sides are rounded down to even: 33
  // x 17 becomes 32 x 16.
  EXPECT_EQ(picture.width, 32);
  EXPECT_EQ(picture.height, 16);
  EXPECT_EQ(picture.data.size(), i420_size(32, 16));
  expect_red(picture);
}

TEST_F(PictureFile, BadFilesAreRefusedWithAReason) {
  std::string good = dir_ + "/good.png";
  ASSERT_TRUE(testing::write_png(good, 16, 16, 1, 2, 3));
  std::ifstream in(good, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string jpeg_path = dir_ + "/good.jpg";
  ASSERT_TRUE(testing::write_jpeg(jpeg_path, 16, 16, 1, 2, 3));
  std::ifstream jin(jpeg_path, std::ios::binary);
  std::string jpeg((std::istreambuf_iterator<char>(jin)), std::istreambuf_iterator<char>());

  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"text", "not a picture at all"},
      {"truncated png", bytes.substr(0, bytes.size() / 2)},
      {"png signature only", bytes.substr(0, 8)},
      {"truncated jpeg", jpeg.substr(0, 40)},
  };
  for (const Case& c : cases) {
    std::string path = dir_ + "/bad";
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the load; opening it also empties what the previous case left.
    std::ofstream(path, std::ios::binary) << c.content;
    I420Picture picture;
    std::string error;
    EXPECT_FALSE(load_picture_file(path.c_str(), &picture, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
  I420Picture picture;
  std::string error;
  EXPECT_FALSE(load_picture_file((dir_ + "/missing.png").c_str(), &picture, &error));
  // Rounding a side of 1 down to even leaves 0, so no picture remains to load.
  std::string tiny = dir_ + "/tiny.png";
  ASSERT_TRUE(testing::write_png(tiny, 1, 1, 0, 0, 0));
  EXPECT_FALSE(load_picture_file(tiny.c_str(), &picture, &error));
}

TEST(BuiltinPictures, HaveTheirSizesAndGreyFields) {
  const I420Picture& none = no_video_picture();
  EXPECT_EQ(none.width, 640);
  EXPECT_EQ(none.height, 360);
  EXPECT_EQ(none.y()[0], 34);
  EXPECT_EQ(none.u()[0], 128);
  for (int reason : {0, 1}) {
    const I420Picture& notice = notice_picture(reason);
    EXPECT_EQ(notice.width, 1280);
    EXPECT_EQ(notice.height, 720);
    EXPECT_EQ(notice.data.size(), i420_size(1280, 720));
    EXPECT_NE(notice.y()[0], none.y()[0]);
  }
}

// Columns of rows [top, bottom) of a picture's luma that hold caption ink:
// far darker than the mid grey field (110) and the disc (90).
std::vector<int> dark_columns(const I420Picture& p, int top, int bottom) {
  // Each column is entered once, from left to right, so front() and back() are the edges of the
  // ink. The limit of 60 suits only the notices: the no-video field, at 34, would count as ink
  // everywhere.
  std::vector<int> columns;
  for (int x = 0; x < p.width; ++x) {
    for (int y = top; y < bottom; ++y) {
      if (p.y()[size_t(y) * p.width + x] < 60) {
        columns.push_back(x);
        break;
      }
    }
  }
  return columns;
}

// The notices carry their captions below the disc (which ends near row
// 461): a line of text about 500 pixels wide, centred, and nowhere else.
TEST(BuiltinPictures, NoticesCarryTheirCaptionsBelowTheDisc) {
  const I420Picture& local = notice_picture(0);
  const I420Picture& remote = notice_picture(1);
  for (const I420Picture* notice : {&local, &remote}) {
    std::vector<int> caption = dark_columns(*notice, 480, 620);
    // Must be fatal: front() and back() below are undefined on an empty vector.
    ASSERT_GT(caption.size(), 200u);
    EXPECT_GT(caption.front(), 640 - 300);
    EXPECT_LT(caption.back(), 640 + 300);
    EXPECT_GT(caption.back() - caption.front(), 400);
    EXPECT_TRUE(dark_columns(*notice, 0, 480).empty());
    EXPECT_TRUE(dark_columns(*notice, 620, 720).empty());
  }
  // The captions start differently and end alike (", 已关闭视频").
  auto caption_part = [](const I420Picture& p, int x0, int x1) {
    std::vector<uint8_t> part;
    // Copies the caption's rows one after another, columns x0 up to but not including x1; the 1280
    // is the notices' width, used as the row stride.
    for (int y = 480; y < 620; ++y) {
      part.insert(part.end(), p.y() + y * 1280 + x0, p.y() + y * 1280 + x1);
    }
    return part;
  };
  EXPECT_NE(caption_part(local, 340, 520), caption_part(remote, 340, 520));
  // Compared sample for sample, so the shared ending must also fall on the same columns in both
  // notices.
  EXPECT_EQ(caption_part(local, 660, 940), caption_part(remote, 660, 940));
  // The no-video picture has no text: plain field below its disc.
  const I420Picture& none = no_video_picture();
  EXPECT_TRUE(
      std::all_of(none.y() + 240 * 640, none.y() + 360 * 640, [](uint8_t y) { return y == 34; }));
}

}  // namespace
}  // namespace winrender
