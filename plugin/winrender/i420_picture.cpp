/*
 * Builds a one-colour picture by filling its planes in turn: 640 x 360 takes 230400 bytes of Y,
 * then 57600 of U and 57600 of V.
 */
#include "plugin/winrender/i420_picture.h"

#include <cstring>

namespace winrender {

I420Picture solid_i420(int width, int height, uint8_t y, uint8_t u, uint8_t v) {
  I420Picture picture;
  picture.width = width;
  picture.height = height;
  size_t luma = size_t(width) * height;
  picture.data.resize(i420_size(width, height));
  std::memset(picture.data.data(), y, luma);
  std::memset(picture.data.data() + luma, u, luma / 4);
  std::memset(picture.data.data() + luma * 5 / 4, v, luma / 4);
  return picture;
}

}  // namespace winrender
