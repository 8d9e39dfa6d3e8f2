// Reading a picture file (PNG or JPEG, told apart by their signatures) into
// an I420 picture, for the default picture shown while no video arrives.
// A picture of odd width or height loses its last column or row, so that
// its chroma planes are exact; one of a single pixel in either direction is
// refused. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/winrender/i420_picture.h"

namespace winrender {

// true with `picture` filled; false with `error` describing why (missing
// file, unknown format, damaged data, size out of range). Pictures above
// 8192 x 8192 pixels are refused.
bool load_picture_file(const char* path, I420Picture* picture, std::string* error);

// A picture file as it is: straight-alpha 32-bit ARGB words (bytes blue,
// green, red, alpha), any size from 1 x 1 to 8192 x 8192.
struct ArgbPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4
};
bool load_picture_argb(const char* path, ArgbPicture* picture, std::string* error);

// The same from PNG or JPEG bytes in memory.
bool decode_picture(const unsigned char* bytes, size_t length, I420Picture* picture,
                    std::string* error);

}  // namespace winrender
