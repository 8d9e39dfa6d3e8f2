// Fuzz target for the picture decoders: any bytes into PNG/JPEG decoding,
// both forms. A decoded picture must have the size it says and lie within
// the limits; a refusal must say why. Corpus: small PNG and JPEG pictures
// (baseline, progressive, many scans).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmake/fuzz/fuzz_seeds.h"
#include "plugin/winrender/picture_file.h"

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
  // For a small target: the reduced scales and the target's bounds.
  winrender::PictureLimits shown;
  shown.target_width = 40;
  shown.target_height = 30;
  if (winrender::decode_picture(data, size, &i420, &error, shown)) {
    if (i420.width < 2 || i420.height < 2 || i420.data.size() != winrender::i420_size(i420.width, i420.height))
      abort();
  } else if (error.empty()) {
    abort();
  }
  return 0;
}
