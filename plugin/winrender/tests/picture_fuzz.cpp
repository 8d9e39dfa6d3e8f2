// Fuzz target for the picture decoders: any bytes into PNG/JPEG decoding,
// both forms. A decoded picture must have the size it says and lie within
// the limits; a refusal must say why. Seeds: small PNG and JPEG pictures
// (baseline, progressive, many scans) made in code.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cmake/fuzz/fuzz_seeds.h"
#include "plugin/winrender/picture_file.h"
#include "plugin/winrender/tests/test_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small limits keep each run short; the checks are the same.
  winrender::PictureLimits limits;
  limits.max_width = 512;
  limits.max_height = 512;
  winrender::ArgbPicture argb;
  std::string error;
  if (winrender::decode_picture_argb(data, size, &argb, &error, limits)) {
    if (argb.width < 1 || argb.height < 1 || argb.width > 512 || argb.height > 512 ||
        argb.pixels.size() != size_t(argb.width) * argb.height * 4)
      abort();
  } else if (error.empty()) {
    abort();
  }
  winrender::I420Picture i420;
  error.clear();
  if (winrender::decode_picture(data, size, &i420, &error)) {
    if (i420.width < 2 || i420.height < 2 || i420.data.size() != winrender::i420_size(i420.width, i420.height))
      abort();
  } else if (error.empty()) {
    abort();
  }
  return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seeds() {
  using winrender::testing::JpegShape;
  std::vector<std::vector<uint8_t>> seeds;
  for (JpegShape shape : {JpegShape::kBaseline, JpegShape::kProgressive, JpegShape::kManyScans}) {
    const std::string jpeg = winrender::testing::jpeg_bytes(24, 16, shape);
    seeds.emplace_back(jpeg.begin(), jpeg.end());
  }
  const std::string dir = winrender::testing::make_temp_dir();
  const std::string path = dir + "/seed.png";
  if (winrender::testing::write_png(path, 24, 16, 10, 120, 240)) {
    std::ifstream in(path, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::remove(path.c_str());
  std::remove(dir.c_str());
  return seeds;
}
