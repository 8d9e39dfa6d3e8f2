/*
 * Masks a rectangle of an I420 picture in place, in two steps. The check decides whether the
 * rectangle fits; the painting then writes with no bounds test of its own, so a region must pass
 * the check first, for the same width and height.
 */
#include "avcore/core/devices/mosaic_paint.h"

#include <cstring>

namespace avcore {

namespace {

constexpr uint8_t kDark = 16;
constexpr uint8_t kLight = 235;
constexpr uint8_t kNeutralChroma = 128;

}  // namespace

MosaicCheck CheckMosaicRegion(const MosaicRegion& r, int width, int height) {
  if (r.x < 0 || r.y < 0 || r.width < 0 || r.height < 0) return MosaicCheck::kNegative;
  // 64-bit sums: fields near INT32_MAX must not wrap into range.
  if (int64_t(r.x) + r.width >= width || int64_t(r.y) + r.height >= height) return MosaicCheck::kOutside;
  return MosaicCheck::kOk;
}

void PaintMosaic(uint8_t* picture, int width, int height, const MosaicRegion& r) {
  const size_t lumaBytes = size_t(width) * size_t(height);
  for (int row = 0; row < r.height; ++row) {
    uint8_t* line = picture + size_t(r.y + row) * size_t(width) + size_t(r.x);
    for (int col = 0; col < r.width; ++col) line[col] = ((row ^ col) & 1) ? kLight : kDark;
  }
  // The chroma planes follow the luma: in a 64x48 picture they start at bytes 3072 and 3840, 768
  // bytes each.
  const int chromaWidth = width / 2;
  const size_t chromaBytes = size_t(chromaWidth) * size_t(height / 2);
  for (uint8_t* plane : {picture + lumaBytes, picture + lumaBytes + chromaBytes})
    for (int row = 0; row < r.height / 2; ++row)
      std::memset(plane + size_t(r.y / 2 + row) * size_t(chromaWidth) + size_t(r.x / 2), kNeutralChroma,
                  size_t(r.width / 2));
}

}  // namespace avcore
