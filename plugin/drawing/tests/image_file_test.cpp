/*
 * Saves small ARGB buffers as PNG or JPEG and checks what ends up on disk: the leading bytes of a
 * good file, the refusal and message for a bad target or stride, and the permissions of a new
 * file. Targets that should be created lie in a temporary directory made by each test.
 */
#include "plugin/drawing/image_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "avcore/testing/temp_dir.h"

namespace {

std::vector<uint8_t> bytes_of(const std::string& path) {
  const std::string text = avtest::read_file(path);
  return {text.begin(), text.end()};
}

TEST(ImageFile, WritesPngAndJpegWithTheirSignatures) {
  avtest::TempDir dir;
  // The pixels are half transparent, so JPEG, which has no alpha channel, is also given input with
  // alpha. The stride passed below is 16 pixels * 4 bytes = 64.
  std::vector<uint32_t> pixels(16 * 8, 0x80FF0000);
  std::string error;
  const std::string png = dir.path() + "/a.png";
  const std::string jpeg = dir.path() + "/a.jpg";
  ASSERT_TRUE(draw::save_argb_image(png.c_str(), draw::ImageFormat::kPng,
                                    reinterpret_cast<const uint8_t*>(pixels.data()), 16, 8, 64,
                                    &error)) << error;
  ASSERT_TRUE(draw::save_argb_image(jpeg.c_str(), draw::ImageFormat::kJpeg,
                                    reinterpret_cast<const uint8_t*>(pixels.data()), 16, 8, 64,
                                    &error)) << error;
  const std::vector<uint8_t> p = bytes_of(png);
  const std::vector<uint8_t> j = bytes_of(jpeg);
  // The size has to be asserted first, because begin() + 8 on a shorter vector would be undefined.
  ASSERT_GE(p.size(), 8u);
  EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 8),
            (std::vector<uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
  ASSERT_GE(j.size(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(j.begin(), j.begin() + 3), (std::vector<uint8_t>{0xFF, 0xD8, 0xFF}));
}

TEST(ImageFile, FailuresSayWhyAndLeaveNoFile) {
  avtest::TempDir dir;
  std::vector<uint32_t> pixels(4, 0xFFFFFFFF);
  const auto* px = reinterpret_cast<const uint8_t*>(pixels.data());
  std::string error;
  const std::string missing_dir = dir.path() + "/no/such/dir/a.png";
  EXPECT_FALSE(draw::save_argb_image(missing_dir.c_str(), draw::ImageFormat::kPng, px, 2, 2, 8, &error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
  // This target exists but is a device on which every write fails for lack of space. The check
  // accepts any message, whether the save stops at the file type or at the write.
  EXPECT_FALSE(draw::save_argb_image("/dev/full", draw::ImageFormat::kJpeg, px, 2, 2, 8, &error));
  EXPECT_FALSE(error.empty());
  const std::string short_stride = dir.path() + "/b.png";
  // A row of 2 pixels needs 8 bytes, so a stride of 4 would make rows overlap. The call must fail
  // and leave nothing at the path.
  EXPECT_FALSE(draw::save_argb_image(short_stride.c_str(), draw::ImageFormat::kPng, px, 2, 2, 4, &error));
  EXPECT_NE(access(short_stride.c_str(), F_OK), 0);
}

// Regression: a FIFO named as the target blocked the drawing thread in
// open() until a reader came; snapshots also ignored the umask (always 0644).
TEST(ImageFile, NonRegularTargetsAreRefusedAndNewFilesFollowTheUmask) {
  avtest::TempDir dir;
  std::vector<uint32_t> pixels(4, 0xFFFFFFFF);
  const auto* px = reinterpret_cast<const uint8_t*>(pixels.data());
  std::string error;
  const std::string fifo = dir.path() + "/pipe.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Nothing reads from this pipe, so a blocking open for writing would hang the test instead of
  // failing it.
  EXPECT_FALSE(draw::save_argb_image(fifo.c_str(), draw::ImageFormat::kPng, px, 2, 2, 8, &error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  EXPECT_FALSE(draw::save_argb_image(dir.path().c_str(), draw::ImageFormat::kPng, px, 2, 2, 8, &error));

  // With this mask a file created as 0666 gets 0666 & ~027 = 0640, which differs from a fixed
  // 0644.
  const mode_t old_mask = umask(027);
  const std::string made = dir.path() + "/made.png";
  const bool written = draw::save_argb_image(made.c_str(), draw::ImageFormat::kPng, px, 2, 2, 8, &error);
  // The mask belongs to the whole process, so it is put back before the assertion, which returns
  // from the test on failure.
  umask(old_mask);
  ASSERT_TRUE(written) << error;
  struct stat st {};
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
