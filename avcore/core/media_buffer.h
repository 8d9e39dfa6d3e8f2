// Reference-counted frame buffers and the per-stream pool that reuses them,
// so a stream's steady state allocates nothing per frame.
//
// A MediaBuffer is shared between threads through MediaBufferPtr; its count
// changes atomically and the thread whose release brings it to 0 deletes it.
// Its data and frame information are written only by the holder that got it
// from GetBuffer, before it hands the buffer on. A MediaBufferPool is used
// by one thread at a time (under the owning stream's locks).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace avcore {

class MediaBuffer {
 public:
  static constexpr int kFrameInfoBytes = 40;

  // Capacity `size` when above 0, else no data area. Count starts at 0.
  explicit MediaBuffer(int size);
  ~MediaBuffer();
  MediaBuffer(const MediaBuffer&) = delete;
  MediaBuffer& operator=(const MediaBuffer&) = delete;

  int AddRef();   // the new count
  int Release();  // the new count; the buffer is deleted when it reaches 0

  uint8_t* GetData() { return data_.get(); }
  int GetCapacity() const { return capacity_; }
  int GetLength() const { return length_; }
  int SetLength(int length) {
    length_ = length;
    return 0;
  }
  // 1 (buffer unchanged) for null src, len <= 0, no data area or len above
  // the capacity; otherwise copies, sets the length and returns 0.
  int CopyToBuffer(const void* src, int len);
  int ResetFrameInfo();
  uint8_t* FrameInfo() { return frame_info_; }
  int RefCount() const { return ref_count_.load(std::memory_order_acquire); }

 private:
  std::atomic<int> ref_count_{0};
  uint8_t frame_info_[kFrameInfoBytes] = {};
  int capacity_ = 0;
  int length_ = 0;
  std::unique_ptr<uint8_t[]> data_;
};

// Holds one reference; copying adds one, destruction releases it.
class MediaBufferPtr {
 public:
  MediaBufferPtr() = default;
  explicit MediaBufferPtr(MediaBuffer* buffer) : buffer_(buffer) {
    if (buffer_) buffer_->AddRef();
  }
  MediaBufferPtr(const MediaBufferPtr& other) : MediaBufferPtr(other.buffer_) {}
  MediaBufferPtr(MediaBufferPtr&& other) noexcept : buffer_(std::exchange(other.buffer_, nullptr)) {}
  MediaBufferPtr& operator=(MediaBufferPtr other) noexcept {
    std::swap(buffer_, other.buffer_);
    return *this;
  }
  ~MediaBufferPtr() {
    if (buffer_) buffer_->Release();
  }

  MediaBuffer* get() const { return buffer_; }
  MediaBuffer* operator->() const { return buffer_; }
  explicit operator bool() const { return buffer_ != nullptr; }

 private:
  MediaBuffer* buffer_ = nullptr;
};

class MediaBufferPool {
 public:
  MediaBufferPool() = default;
  // Drops the pool's references; buffers held elsewhere live on.
  ~MediaBufferPool() = default;
  MediaBufferPool(const MediaBufferPool&) = delete;
  MediaBufferPool& operator=(const MediaBufferPool&) = delete;

  // The first buffer (in creation order) that only the pool holds and whose
  // capacity is at least `size`, its frame information cleared; else a new
  // buffer of exactly `size` bytes, kept by the pool. Null without memory.
  MediaBufferPtr GetBuffer(int size);

  size_t size() const { return buffers_.size(); }

 private:
  std::vector<MediaBufferPtr> buffers_;
};

}  // namespace avcore
