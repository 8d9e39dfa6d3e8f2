// Reading a picture file (PNG or JPEG, told apart by their signatures) into
// an I420 picture, for the default picture shown while no video arrives.
// A picture of odd width or height loses its last column or row, so that
// its chroma planes are exact; one of a single pixel in either direction is
// refused. Thread-safe (no shared state).
//
// Picture files come from users and recordings, so a file pays for itself:
// the file size is capped before it is read and only a PNG or JPEG
// signature lets the rest be read; the declared size is checked right after
// the header, before any decompression, against the limits and against
// what the compressed bytes can hold; the decoders' own memory is capped
// (libjpeg's memory limit and scan count, libpng's user and chunk limits),
// and a progressive JPEG's whole-picture coefficients by its target's size;
// data that makes a decoder warn (truncated or damaged) is refused instead
// of shown half grey. A refusal costs time and memory in proportion to the
// bytes that arrived, never to the size a header claims.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "plugin/winrender/i420_picture.h"

namespace winrender {

// What a caller accepts. Sides beyond kMaxPictureSide are never accepted.
struct PictureLimits {
  static constexpr int kMaxPictureSide = 8192;
  static constexpr size_t kMaxFileBytes = size_t{64} << 20;
  int max_width = kMaxPictureSide;
  int max_height = kMaxPictureSide;
  size_t max_file_bytes = kMaxFileBytes;
  // Where the picture is shown, when known (0: at its own size). A JPEG of
  // at least twice that on both sides is decoded at 1/2, 1/4 or 1/8 of its
  // size, the smallest that still covers the target; the picture then has
  // that reduced size.
  int target_width = 0;
  int target_height = 0;
  // A progressive JPEG keeps the coefficients of the whole picture (128
  // bytes an 8 x 8 block of each component) while it is decoded, at full
  // size whatever the scale it is decoded at, and its time grows with them.
  // With a target, they may take at most this many times the target's
  // 32-bit pixels, the target counted as at least 1920 x 1080 (about 33 MB:
  // a 4:2:0 picture of some 11 million pixels); a larger progressive
  // picture is refused (an 8192 x 8192 one would keep 192 MB).
  static constexpr long long kProgressiveTargetMultiple = 4;
  static constexpr long long kProgressiveLeastTargetPixels = 1920LL * 1080;
};

// true with `picture` filled; false with `error` describing why (missing
// file, not a regular file, too large a file, unknown format, damaged data,
// size out of range). Pictures above 8192 x 8192 pixels are refused.
bool load_picture_file(const char* path, I420Picture* picture, std::string* error,
                       const PictureLimits& limits = {});

// A picture file as it is: straight-alpha 32-bit ARGB words (bytes blue,
// green, red, alpha), any size from 1 x 1 to the limits.
struct ArgbPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4
};
bool load_picture_argb(const char* path, ArgbPicture* picture, std::string* error,
                       const PictureLimits& limits = {});

// The same from PNG or JPEG bytes in memory.
bool decode_picture(const unsigned char* bytes, size_t length, I420Picture* picture,
                    std::string* error, const PictureLimits& limits = {});
bool decode_picture_argb(const unsigned char* bytes, size_t length, ArgbPicture* picture,
                         std::string* error, const PictureLimits& limits = {});

}  // namespace winrender
