// The engine's message blocks: a packet or an internal message copied once
// into a block from a pool that keeps released blocks and hands out any
// kept block large enough, so steady traffic allocates nothing. Allocation
// failures come back as null, never as an exception. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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
  // Released blocks kept for reuse; more are freed, and so is every block
  // larger than kMaxKeptCapacity, so that a few large packets do not stay
  // held after they were handled (at most kMaxKept * kMaxKeptCapacity).
  static constexpr size_t kMaxKept = 64;
  static constexpr int32_t kMaxKeptCapacity = 1 << 20;

  // A block holding a copy of `length` bytes of `data` (data may be null
  // for length 0); null when the memory cannot be had.
  std::unique_ptr<GeoBlock> Alloc(const void* data, int32_t length);
  void Release(std::unique_ptr<GeoBlock> block);
  // Frees every kept block.
  void Clear();

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<GeoBlock>> kept_;  // guarded by mutex_
};
