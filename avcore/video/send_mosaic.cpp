/*
 * Keeps a list of rectangles and paints them over the I420 pictures of a send stream. Add and
 * Remove change the list under the exclusive lock; Paint and Count read it under the shared one.
 * Masked joins these for a frame that must stay as it is: it passes through while the list is
 * empty, otherwise Paint works on a copy. A region is checked against the picture when added and
 * again when painted, since the size may change in between.
 */
#include "avcore/video/send_mosaic.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "avcore/tracelog/trace_log.h"

namespace avcore {
namespace {

bool SameRect(const MosaicRegionParam& a, const MosaicRegionParam& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

constexpr uint8_t kDark = 16;
constexpr uint8_t kLight = 235;
constexpr uint8_t kNeutral = 128;

}  // namespace

bool PaintSendMosaic(uint8_t* picture, int width, int height, const MosaicRegionParam& r, uint8_t* saved) {
  // Subtracting from the picture's size keeps a large corner from overflowing a sum. Ending at the
  // edge passes: width 640, r.width 40 and r.x 600 compare 600 > 600.
  if (r.x < 0 || r.y < 0 || r.width < 1 || r.height < 1 || r.x > width - r.width || r.y > height - r.height) {
    return false;
  }
  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  uint8_t* luma = picture;
  uint8_t* planes[2] = {picture + w * h, picture + w * h * 5 / 4};
  // The chroma area: rows y/2 on, columns rounded up for an odd corner;
  // kept inside the half-size planes.
  const int chromaW = width / 2, chromaH = height / 2;
  // A corner at (5, 5) starts at chroma column 3, row 2. Rounding up can run past the plane, hence
  // the clamp: picture width 9, r.x 1 and r.width 8 give c0 1 and cw min(4, 4 - 1) = 3.
  const int c0 = r.x / 2 + (r.x % 2);
  const int r0 = r.y / 2;
  const int cw = std::max(0, std::min(r.width / 2, chromaW - c0));
  const int ch = std::max(0, std::min(r.height / 2, chromaH - r0));

  // Must run before the painting below, or the copy would hold the pattern instead of the picture.
  if (saved != nullptr) {
    uint8_t* out = saved;
    for (int i = 0; i < r.height; ++i, out += r.width)
      std::memcpy(out, luma + (r.y + i) * w + r.x, static_cast<size_t>(r.width));
    const size_t half = static_cast<size_t>(r.width / 2);
    uint8_t* chroma[2] = {saved + static_cast<size_t>(r.width) * r.height,
                          saved + static_cast<size_t>(r.width) * r.height * 5 / 4};
    for (int p = 0; p < 2; ++p)
      for (int i = 0; i < ch; ++i)
        std::memcpy(chroma[p] + i * half, planes[p] + (r0 + i) * (w / 2) + c0, static_cast<size_t>(cw));
  }
  for (int i = 0; i < r.height; ++i) {
    uint8_t* row = luma + (r.y + i) * w + r.x;
    const int rowBlock = (i / 4) % 2;
    // Equal parity is dark: row 2, column 5 lies in block row 0, block column 1, so it gets 235.
    for (int j = 0; j < r.width; ++j) row[j] = rowBlock == (j / 4) % 2 ? kDark : kLight;
  }
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < ch; ++i) std::memset(planes[p] + (r0 + i) * (w / 2) + c0, kNeutral, static_cast<size_t>(cw));
  return true;
}

int SendMosaicList::Add(const MosaicRegionParam& r, int width, int height) {
  if (r.x < 0 || r.y < 0 || r.width < 1 || r.height < 1) {
    LogError("%s::AddMosaicRegion invalid mosaic region : [%d, %d, %d, %d]", log_, r.x, r.y, r.width, r.height);
    return -1;
  }
  if (int64_t(r.x) + r.width > width || int64_t(r.y) + r.height > height) {
    LogError("%s::AddMosaicRegion mosaic region exceeds picture region, mosaic region : [%d, %d, %d, %d], "
             "picture size : %dx%d",
             log_, r.x, r.y, r.width, r.height, width, height);
    return -1;
  }
  LogMessage("%s::AddMosaicRegion mosaic region : [%d, %d, %d, %d]", log_, r.x, r.y, r.width, r.height);
  // Held from the search to the push_back, so two threads adding the same rectangle cannot both
  // list it.
  std::unique_lock<std::shared_mutex> lock(lock_);
  for (const SendMosaicRegion& held : regions_) {
    if (SameRect(held.rect, r)) {
      LogError("%s::AddMosaicRegion the specified region already exist", log_);
      return -1;
    }
  }
  SendMosaicRegion region;
  region.rect = r;
  // A 16x8 region takes 192 bytes: 128 luma and twice 32 chroma. The nothrow form turns lack of
  // memory into the null tested next.
  region.saved.reset(new (std::nothrow) uint8_t[size_t(r.width) * size_t(r.height) * 3 / 2]);
  if (!region.saved) {
    LogError("%s::AddMosaicRegion create mosaic buffer failed", log_);
    return -1;
  }
  regions_.push_back(std::move(region));
  LogMessage("%s::AddMosaicRegion success", log_);
  return 0;
}

int SendMosaicList::Remove(const MosaicRegionParam& r) {
  LogMessage("%s::RemoveMosaicRegion : [%d, %d, %d, %d]", log_, r.x, r.y, r.width, r.height);
  std::unique_lock<std::shared_mutex> lock(lock_);
  for (auto it = regions_.begin(); it != regions_.end(); ++it) {
    if (SameRect(it->rect, r)) {
      LogMessage("%s::RemoveMosaicRegion find mosaic region to remove", log_);
      regions_.erase(it);
      return 0;
    }
  }
  LogError("%s::RemoveMosaicRegion could not find mosaic region to remove", log_);
  return -1;
}

void SendMosaicList::Paint(uint8_t* picture, int width, int height) {
  std::shared_lock<std::shared_mutex> lock(lock_);
  for (SendMosaicRegion& region : regions_) {
    if (!region.saved) {
      LogError("%s::AddMosaicToFrame invalid mosaic buffer", log_);
      continue;
    }
    // The result is ignored on purpose of the list: a region that no longer fits stays listed and
    // is painted again once the picture is large enough.
    PaintSendMosaic(picture, width, height, region.rect, region.saved.get());
  }
}

size_t SendMosaicList::Count() {
  std::shared_lock<std::shared_mutex> lock(lock_);
  return regions_.size();
}

const uint8_t* SendMosaicList::Masked(const uint8_t* frame, int length, int width, int height,
                                      std::vector<uint8_t>* copy) {
  if (Count() == 0) return frame;
  // The caller's vector is reused from frame to frame and resized only when the length changes.
  // `length` must cover the whole width x height picture, because Paint is not told where the copy
  // ends.
  if (copy->size() != size_t(length)) copy->resize(size_t(length));
  std::memcpy(copy->data(), frame, size_t(length));
  Paint(copy->data(), width, height);
  return copy->data();
}

}  // namespace avcore
