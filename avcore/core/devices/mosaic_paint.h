// The mosaic of the camera test: covers a rectangle of an I420 picture with
// a luma checkerboard (16 where the row and column inside the rectangle have
// equal parity, 235 where they differ) and neutral chroma (128) over the
// rectangle halved. Pure; thread-safe.
#pragma once

#include <cstdint>

#include "avcore/include/avcore_devices.h"

namespace avcore {

// Why a region cannot mask a width x height picture.
enum class MosaicCheck { kOk, kNegative, kOutside };

// Every field non-negative, and x + width < picture width and
// y + height < picture height (strictly).
MosaicCheck CheckMosaicRegion(const MosaicRegion& region, int width, int height);

// Paints `region` (one that passed CheckMosaicRegion for width x height)
// into the I420 picture at `picture` (width * height * 3 / 2 bytes).
void PaintMosaic(uint8_t* picture, int width, int height, const MosaicRegion& region);

}  // namespace avcore
