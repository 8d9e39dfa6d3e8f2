// The mosaic regions of a video send stream: rectangles of every captured
// I420 picture painted over, in place, before anyone else sees the picture:
// a luma checkerboard of 4x4 blocks anchored at the region's corner (16 on
// even-even and odd-odd blocks, 235 on the others) and neutral chroma (128)
// over the region halved. Not the camera test's mosaic (mosaic_paint.h),
// which alternates single samples.
//
// SendMosaicList is thread-safe: Add and Remove take the write lock, Paint
// the read lock, so a region is never freed while it is painted.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "avcore/include/stream_params.h"

namespace avcore {

// One region with the copy of the samples it covers before painting
// (width * height * 3 / 2 bytes: luma rows, then both chroma parts).
struct SendMosaicRegion {
  MosaicRegionParam rect{};
  std::unique_ptr<uint8_t[]> saved;
};

// Paints one region into a width x height I420 picture; a region that does
// not lie inside the picture (the capture got smaller since it was added)
// is skipped. `saved` (may be null) receives the covered samples first.
// Returns false when skipped.
bool PaintSendMosaic(uint8_t* picture, int width, int height, const MosaicRegionParam& rect, uint8_t* saved);

class SendMosaicList {
 public:
  // `log` is the class word of the log texts ("VideoSendStream").
  explicit SendMosaicList(const char* log) : log_(log) {}

  // 0; -1 for a negative corner, an empty size, a region outside the
  // width x height picture (ending exactly at the edge is inside), one
  // already listed, or no memory for its copy buffer.
  int Add(const MosaicRegionParam& rect, int width, int height);
  // 0; -1 when no region has exactly these four fields.
  int Remove(const MosaicRegionParam& rect);
  // Paints every region in the order added (capture thread).
  void Paint(uint8_t* picture, int width, int height);
  // The frame as the stream's outputs see it: `frame` itself without
  // regions, else a copy of its `length` bytes in *copy (the capture
  // plug-in's buffer is not ours to paint) with the regions painted over
  // its width x height picture.
  const uint8_t* Masked(const uint8_t* frame, int length, int width, int height, std::vector<uint8_t>* copy);
  size_t Count();

 private:
  const char* log_;
  std::shared_mutex lock_;
  std::vector<SendMosaicRegion> regions_;  // guarded by lock_
};

}  // namespace avcore
