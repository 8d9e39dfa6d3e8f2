// The engine's message blocks: a packet or an internal message copied once
// into a block from a pool that keeps released blocks and hands out any
// kept block large enough, so steady traffic allocates nothing. Allocation
// failures come back as null, never as an exception. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "inkgeo/engine/geo_limits.h"

struct GeoBlock {
  std::unique_ptr<uint8_t[]> data;
  int32_t capacity = 0;
  int32_t length = 0;
  int32_t msgId = 0;  // local messages: the message id
  // Local messages: the fields the message kinds give meaning to (point,
  // source of a mouse event, colour, size and font code of a text edit...).
  int32_t x = 0;
  int32_t y = 0;
  int32_t value = 0;
  uint32_t pair = 0;
};

class GeoBlockPool {
 public:
  // Released blocks kept for reuse: at most kMaxKept blocks and
  // kMaxKeptBytes of capacity together; more are freed, and so is every
  // block larger than kMaxKeptCapacity, so that a burst of large packets
  // gives its memory back once handled (geo_limits.h).
  static constexpr size_t kMaxKept = inkgeo::limits::kMaxKeptBlocks;
  static constexpr size_t kMaxKeptBytes = inkgeo::limits::kMaxKeptBlockBytes;
  static constexpr int32_t kMaxKeptCapacity = inkgeo::limits::kMaxKeptBlockCapacity;

  // A block holding a copy of `length` bytes of `data` (data may be null
  // for length 0); null when the memory cannot be had.
  std::unique_ptr<GeoBlock> Alloc(const void* data, int32_t length);
  void Release(std::unique_ptr<GeoBlock> block);
  // Frees every kept block.
  void Clear();
  // The capacity of the kept blocks together.
  size_t KeptBytes();

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<GeoBlock>> kept_;  // guarded by mutex_
  size_t keptBytes_ = 0;                          // guarded by mutex_
};
