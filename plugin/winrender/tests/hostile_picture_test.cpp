// Hostile picture files: each is refused with a reason, cheaply, without
// the memory its header asks for. The test reads its own peak resident size
// (reset before each file) to show the memory bound; the CPU each refusal
// cost is printed, not asserted.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <sys/types.h>
#include <fcntl.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "base/testing/resident_size.h"
#include "plugin/winrender/picture_file.h"
#include "plugin/winrender/tests/test_files.h"

namespace winrender {
namespace {

using testing::JpegShape;

using testing::reset_peak;
using testing::status_kb;
double cpu_ms() { return testing::thread_cpu_ms(); }

uint32_t crc32(const std::string& bytes, size_t from, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = from; i < from + length; ++i) {
    crc ^= uint8_t(bytes[i]);
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}
void put_be(std::string& bytes, size_t at, uint32_t value, int count) {
  for (int i = 0; i < count; ++i) bytes[at + i] = char(value >> (8 * (count - 1 - i)));
}

// A JPEG whose frame header (SOF0 or SOF2) declares another size.
std::string with_jpeg_size(std::string jpeg, int width, int height) {
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    const uint8_t marker = uint8_t(jpeg[i + 1]);
    if (uint8_t(jpeg[i]) == 0xFF && (marker == 0xC0 || marker == 0xC2)) {
      put_be(jpeg, i + 5, uint32_t(height), 2);
      put_be(jpeg, i + 7, uint32_t(width), 2);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

// A PNG whose header chunk declares another size (with its CRC mended, so
// that only the size is wrong).
std::string with_png_size(std::string png, uint32_t width, uint32_t height) {
  // Signature (8), IHDR length (4), "IHDR" (4), width, height, ...
  put_be(png, 16, width, 4);
  put_be(png, 20, height, 4);
  put_be(png, 29, crc32(png, 12, 17), 4);
  return png;
}

PictureLimits target(int width, int height) {
  PictureLimits limits;
  limits.target_width = width;
  limits.target_height = height;
  return limits;
}

class HostilePicture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::make_temp_dir();
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(testing::write_png(dir_ + "/base.png", 64, 64, 10, 200, 30));
    std::ifstream in(dir_ + "/base.png", std::ios::binary);
    png_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string dir_;
  std::string png_;
};

TEST_F(HostilePicture, RefusedCheaplyWithBoundedMemory) {
  const std::string progressive = testing::jpeg_bytes(64, 64, JpegShape::kProgressive);
  const std::string baseline = testing::jpeg_bytes(64, 64, JpegShape::kBaseline);
  const std::string big_baseline = testing::jpeg_bytes(512, 512, JpegShape::kBaseline);
  const std::string big_progressive = testing::jpeg_bytes(512, 512, JpegShape::kProgressive);
  // A real progressive picture with room in its bytes for a larger
  // declared size: only a bound read from the header stops it.
  const std::string wide_progressive = testing::jpeg_bytes(2048, 2048, JpegShape::kProgressive);
  const std::string many_scans = testing::jpeg_bytes(4096, 4096, JpegShape::kManyScans);
  const std::string wide_png = dir_ + "/wide.png";
  ASSERT_TRUE(testing::write_png(wide_png, 3840, 2160, 10, 200, 30));
  std::ifstream wide_in(wide_png, std::ios::binary);
  const std::string wide_png_bytes((std::istreambuf_iterator<char>(wide_in)), std::istreambuf_iterator<char>());
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;  // a part of the error text
    long peak_kb = 16 * 1024;  // what the refusal may make resident
    PictureLimits limits = {};
  } cases[] = {
      {"progressive JPEG of 545 bytes declaring 65000 x 65000",
       with_jpeg_size(progressive, 65000, 65000).substr(0, 545), "out of range"},
      // For a target as large, so that only its bytes refuse it.
      {"progressive JPEG declaring 8000 x 8000 in a few hundred bytes",
       with_jpeg_size(progressive, 8000, 8000), "far beyond", 16 * 1024, target(8192, 8192)},
      {"baseline JPEG declaring 8000 x 8000 in a few hundred bytes",
       with_jpeg_size(baseline, 8000, 8000), "far beyond"},
      {"progressive JPEG of 190 scans", testing::jpeg_bytes(256, 256, JpegShape::kManyScans), "scans"},
      // At the whiteboard's size limit, for a target whose bound holds its
      // coefficients while the scans come.
      {"progressive JPEG of 190 scans at 4096 x 4096", many_scans, "scans", 48 * 1024, target(4096, 4096)},
      {"baseline JPEG cut in the middle of its data", big_baseline.substr(0, big_baseline.size() / 2),
       "damaged JPEG"},
      {"progressive JPEG cut in the middle of its scans",
       big_progressive.substr(0, big_progressive.size() / 2), "damaged JPEG"},
      {"JPEG claiming the most its bytes allow, then ending",
       with_jpeg_size(baseline, 400, 400), "damaged JPEG"},
      // A progressive picture's coefficients are held at full size at any
      // decoding scale: beyond what its target allows it is refused from
      // the header in its first bytes, before the rest of the file is read.
      {"progressive JPEG of 8192 x 8192 for a 1080p canvas", with_jpeg_size(wide_progressive, 8192, 8192),
       "coefficients", 1024, target(1920, 1080)},
      {"progressive JPEG of 4096 x 4096 for a 1080p canvas", with_jpeg_size(wide_progressive, 4096, 4096),
       "coefficients", 1024, target(1920, 1080)},
      {"progressive JPEG of 8192 x 8192 for a small canvas", with_jpeg_size(wide_progressive, 8192, 8192),
       "coefficients", 1024, target(320, 240)},
      // Within the old bound of four 1080p pictures, but its 25 MB of
      // coefficients cost a few hundred milliseconds to clear and fill.
      {"progressive JPEG of 3840 x 2160 for a 1080p canvas", with_jpeg_size(wide_progressive, 3840, 2160),
       "coefficients", 1024, target(1920, 1080)},
      {"progressive JPEG of 190 scans at 4096 x 4096 for a 1080p board",
       many_scans, "coefficients", 1024, target(1920, 1080)},
      // Every byte is entropy-decoded whatever the scale: a file beyond
      // the target's bound is refused by its size, before it is read.
      {"JPEG of 7 MB for a 1080p canvas", baseline + std::string(7 << 20, '\0'), "allowed for a 1920 x 1080 target",
       16 * 1024, target(1920, 1080)},
      // A PNG is decoded at its own size.
      {"PNG of 3840 x 2160 for a 1080p canvas", wide_png_bytes, "allowed for a 1920 x 1080 target", 16 * 1024,
       target(1920, 1080)},
      {"PNG declaring 65000 x 65000", with_png_size(png_, 65000, 65000), "PNG"},
      {"PNG declaring 8000 x 8000 in a few hundred bytes", with_png_size(png_, 8000, 8000), "far beyond", 16 * 1024,
       target(8192, 8192)},
      {"PNG cut in its pixel data", png_.substr(0, png_.size() - 20), "damaged PNG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/hostile";
    ASSERT_TRUE(testing::write_bytes(path, c.bytes));
    ASSERT_TRUE(reset_peak());
    const long before_kb = status_kb("VmRSS");
    const double cpu_before = cpu_ms();
    for (int form = 0; form < 2; ++form) {
      std::string error;
      I420Picture i420;
      ArgbPicture argb;
      const bool loaded = form == 0 ? load_picture_file(path.c_str(), &i420, &error, c.limits)
                                    : load_picture_argb(path.c_str(), &argb, &error, c.limits);
      EXPECT_FALSE(loaded);
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    const double cpu = (cpu_ms() - cpu_before) / 2;
    const long grown_kb = status_kb("VmHWM") - before_kb;
    std::printf("[ refused  ] %-62s %5zu bytes  %6.2f ms CPU  peak +%ld kB\n", c.name, c.bytes.size(), cpu,
                grown_kb);
    if (resident_test::kResidentSizeIsMeaningful) {
      EXPECT_LT(grown_kb, c.peak_kb);
    }
  }
}

// The size cap holds before anything is read, and files that are not
// regular files are refused without waiting for a writer.
TEST_F(HostilePicture, FilesThatAreNotPicturesAreRefusedBeforeReading) {
  const std::string huge = dir_ + "/huge.png";
  ASSERT_TRUE(testing::write_bytes(huge, png_));
  ASSERT_EQ(truncate(huge.c_str(), off_t(PictureLimits::kMaxFileBytes) + 1), 0);
  const std::string fifo = dir_ + "/fifo.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string text = dir_ + "/big.txt";
  // Just under the size cap: the bound of a picture without a target (the
  // largest window's) refuses it before it is read.
  ASSERT_TRUE(testing::write_bytes(text, std::string(PictureLimits::kMaxFileBytes - 1, 'x')));
  // Within that bound: its first bytes refuse it.
  const std::string small_text = dir_ + "/small.txt";
  ASSERT_TRUE(testing::write_bytes(small_text, std::string(1 << 20, 'x')));
  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {
      {huge, "allowed for a 1920 x 1080 target"},
      {fifo, "not a regular file"},
      {dir_, "not a regular file"},
      {text, "allowed for a 1920 x 1080 target"},
      {small_text, "neither PNG nor JPEG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(reset_peak());
    const long before_kb = status_kb("VmRSS");
    std::string error;
    I420Picture picture;
    EXPECT_FALSE(load_picture_file(c.path.c_str(), &picture, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    if (resident_test::kResidentSizeIsMeaningful) {
      EXPECT_LT(status_kb("VmHWM") - before_kb, 512);
    }
  }
}

// The bounds refuse nothing a person would show: progressive pictures and
// a caller's own smaller limits.
TEST_F(HostilePicture, OrdinaryPicturesStillLoadWithinTheirLimits) {
  const std::string path = dir_ + "/ordinary.jpg";
  for (JpegShape shape : {JpegShape::kBaseline, JpegShape::kProgressive}) {
    ASSERT_TRUE(testing::write_bytes(path, testing::jpeg_bytes(1280, 720, shape)));
    ArgbPicture picture;
    std::string error;
    ASSERT_TRUE(load_picture_argb(path.c_str(), &picture, &error)) << error;
    EXPECT_EQ(picture.width, 1280);
    EXPECT_EQ(picture.height, 720);
    PictureLimits board;
    board.max_width = 1024;
    board.max_height = 1024;
    EXPECT_FALSE(load_picture_argb(path.c_str(), &picture, &error, board));
    EXPECT_NE(error.find("up to 1024 x 1024"), std::string::npos) << error;
  }
}

// A file is read in pieces as it is decoded: a JPEG whose metadata pushes
// its frame header past the first piece (the header check before the rest
// sees none) is skipped over piece by piece and loads whole.
TEST_F(HostilePicture, PicturesWithLargeMetadataLoadThroughThePieces) {
  const std::string path = dir_ + "/metadata.jpg";
  // Three APP1 segments of the most a segment holds, right after SOI.
  std::string segment = "\xFF\xE1\xFF\xFF";
  segment += std::string(0xFFFF - 2, 'm');
  for (JpegShape shape : {JpegShape::kBaseline, JpegShape::kProgressive}) {
    const std::string jpeg = testing::jpeg_bytes(1280, 720, shape);
    ASSERT_TRUE(testing::write_bytes(path, jpeg.substr(0, 2) + segment + segment + segment + jpeg.substr(2)));
    ArgbPicture argb;
    I420Picture i420;
    std::string error;
    ASSERT_TRUE(load_picture_argb(path.c_str(), &argb, &error)) << error;
    EXPECT_EQ(argb.width, 1280);
    EXPECT_EQ(argb.height, 720);
    ASSERT_TRUE(load_picture_file(path.c_str(), &i420, &error, target(640, 360))) << error;
    EXPECT_EQ(i420.width, 640);
    EXPECT_EQ(i420.height, 360);
  }
}

// A JPEG larger than its target is decoded at the fewest eighths of its
// size that still cover the target on both sides (at most a half for one of
// twice the target); PNG has no reduced decoding and keeps its size.
TEST_F(HostilePicture, LargePicturesAreDecodedAtTheScaleTheirTargetNeeds) {
  const std::string path = dir_ + "/large.jpg";
  struct Case {
    int target_width, target_height;
    int width, height;  // what is decoded from 1280 x 720
  } cases[] = {
      {0, 0, 1280, 720},    {1280, 720, 1280, 720}, {1279, 100, 1280, 720}, {641, 360, 800, 450},
      {640, 360, 640, 360}, {320, 100, 320, 180},   {100, 10, 160, 90},
  };
  for (JpegShape shape : {JpegShape::kBaseline, JpegShape::kProgressive}) {
    ASSERT_TRUE(testing::write_bytes(path, testing::jpeg_bytes(1280, 720, shape)));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.target_width) + " x " + std::to_string(c.target_height));
      PictureLimits limits;
      limits.target_width = c.target_width;
      limits.target_height = c.target_height;
      ArgbPicture argb;
      I420Picture i420;
      std::string error;
      ASSERT_TRUE(load_picture_argb(path.c_str(), &argb, &error, limits)) << error;
      EXPECT_EQ(argb.width, c.width);
      EXPECT_EQ(argb.height, c.height);
      EXPECT_EQ(argb.pixels.size(), size_t(c.width) * c.height * 4);
      ASSERT_TRUE(load_picture_file(path.c_str(), &i420, &error, limits)) << error;
      EXPECT_EQ(i420.width, c.width);
      EXPECT_EQ(i420.height, c.height);
    }
  }
  const std::string png = dir_ + "/large.png";
  ASSERT_TRUE(testing::write_png(png, 640, 360, 10, 200, 30));
  PictureLimits limits;
  limits.target_width = 100;
  limits.target_height = 50;
  ArgbPicture argb;
  std::string error;
  ASSERT_TRUE(load_picture_argb(png.c_str(), &argb, &error, limits)) << error;
  EXPECT_EQ(argb.width, 640);
}

// The worst pictures the target's bounds let through load, at the scale
// the target needs, in both forms, within four times the target's 32-bit
// pixels of memory (the file's bytes counted); a target is counted as at
// least 1080p, and baseline pictures keep no whole-picture coefficients. The
// CPU each load took is printed, not asserted (the picture benchmark has the
// figures).
TEST_F(HostilePicture, WorstPicturesWithinTheirTargetsBoundsLoad) {
  const std::string path = dir_ + "/within.jpg";
  const auto jpeg = [](int width, int height, JpegShape shape) { return testing::jpeg_bytes(width, height, shape); };
  const auto file = [this](const std::string& name, bool png, int width, int height) {
    const std::string at = dir_ + "/" + name;
    EXPECT_TRUE(png ? testing::write_png(at, width, height, 10, 200, 30)
                    : testing::write_jpeg(at, width, height, 10, 200, 30));
    std::ifstream in(at, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  struct Case {
    const char* name;
    std::string bytes;
    PictureLimits limits;
    int decoded_width, decoded_height;  // in 32-bit pixels (I420 cuts odd sides)
  } cases[] = {
      {"progressive 2560 x 1600, 12 MB of coefficients, for 1080p",
       jpeg(2560, 1600, JpegShape::kProgressive), target(1920, 1080), 1920, 1200},
      {"progressive 1920 x 1920 for a small target counted as 1080p",
       jpeg(1920, 1920, JpegShape::kProgressive), target(320, 240), 480, 480},
      {"baseline 3200 x 3200 of 6 MB, the most bytes for 1080p", jpeg(3200, 3200, JpegShape::kBaseline),
       target(1920, 1080), 2000, 2000},
      {"baseline 8192 x 8192, the most pixels, for 1080p", file("flat.jpg", false, 8192, 8192),
       target(1920, 1080), 2048, 2048},
      // Covering the target would take 3/8, 2879 x 3072 (35 MB of 32-bit
      // pixels), and a strip of its width all of its 8192 rows (63 MB): both
      // are decoded within three times the target's pixels instead.
      {"baseline 7676 x 8192, just short of a quarter, for 1080p", file("square.jpg", false, 7676, 8192),
       target(1920, 1080), 1919, 2048},
      {"baseline strip 1920 x 8192 for 1080p", file("strip.jpg", false, 1920, 8192), target(1920, 1080), 1200,
       5120},
      {"PNG 2880 x 1440, twice the pixels of 1080p", file("wide.png", true, 2880, 1440), target(1920, 1080),
       2880, 1440},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing::write_bytes(path, c.bytes));
    const long bound_kb = long(4 * 4 * PictureLimits::kLeastTargetPixels / 1024);
    for (int form = 0; form < 2; ++form) {
      ArgbPicture argb;
      I420Picture i420;
      std::string error;
      ASSERT_TRUE(reset_peak());
      const long before_kb = status_kb("VmRSS");
      const double cpu_before = cpu_ms();
      const bool loaded = form == 0 ? load_picture_argb(path.c_str(), &argb, &error, c.limits)
                                    : load_picture_file(path.c_str(), &i420, &error, c.limits);
      const double cpu = cpu_ms() - cpu_before;
      const long grown_kb = status_kb("VmHWM") - before_kb;
      ASSERT_TRUE(loaded) << error;
      std::printf("[ loaded   ] %-58s %s %7.2f ms CPU  peak +%ld kB\n", c.name, form == 0 ? "ARGB" : "I420", cpu,
                  grown_kb);
      if (form == 0) {
        EXPECT_EQ(argb.width, c.decoded_width);
        EXPECT_EQ(argb.height, c.decoded_height);
      } else {
        EXPECT_EQ(i420.width, c.decoded_width & ~1);
        EXPECT_EQ(i420.height, c.decoded_height & ~1);
      }
      if (resident_test::kResidentSizeIsMeaningful) {
        EXPECT_LT(grown_kb, bound_kb);
      }
    }
  }
}

}  // namespace
}  // namespace winrender
