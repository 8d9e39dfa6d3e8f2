/*
 * Serves blocks first from the released ones and allocates only when none is large enough. kept_
 * and keptBytes_ must change together under mutex_, or the memory limit in Release would work with
 * a wrong total.
 */
#include "inkgeo/engine/geo_block_pool.h"

#include <cstring>
#include <new>

std::unique_ptr<GeoBlock> GeoBlockPool::Alloc(const void* data, int32_t length) {
  if (length < 0) return nullptr;
  std::unique_ptr<GeoBlock> block;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < kept_.size(); ++i) {
      // First fit: a short message may get a much larger block, so `length`, not `capacity`, tells
      // which bytes are valid.
      if (kept_[i]->capacity >= length) {
        block = std::move(kept_[i]);
        keptBytes_ -= static_cast<size_t>(block->capacity);
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }
  if (!block) {
    block.reset(new (std::nothrow) GeoBlock);
    if (!block) return nullptr;
    // An empty message still gets one byte.
    int32_t capacity = length > 0 ? length : 1;
    block->data.reset(new (std::nothrow) uint8_t[static_cast<size_t>(capacity)]);
    if (!block->data) return nullptr;
    block->capacity = capacity;
  }
  if (length > 0) std::memcpy(block->data.get(), data, static_cast<size_t>(length));
  block->length = length;
  block->msgId = 0;
  block->x = block->y = block->value = 0;
  block->pair = 0;
  return block;
}

void GeoBlockPool::Release(std::unique_ptr<GeoBlock> block) {
  if (!block || block->capacity > kMaxKeptCapacity) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t capacity = static_cast<size_t>(block->capacity);
  // Returning here frees the block, as the parameter owns it.
  if (kept_.size() >= kMaxKept || keptBytes_ + capacity > kMaxKeptBytes) return;
  try {
    kept_.push_back(std::move(block));
    // Counted only after push_back succeeded, so a failed one leaves the total right.
    keptBytes_ += capacity;
  } catch (const std::bad_alloc&) {
  }
}

void GeoBlockPool::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_.clear();
  keptBytes_ = 0;
}

size_t GeoBlockPool::KeptBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return keptBytes_;
}
