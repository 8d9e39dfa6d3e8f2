/*
 * Buffers count their own holders, and the pool knows a free buffer by a count of 1, its own
 * reference. The pool grows on demand and keeps what it made until it is destroyed.
 */
#include "avcore/core/media_buffer.h"

#include <cstring>
#include <new>

namespace avcore {

MediaBuffer::MediaBuffer(int size) {
  if (size > 0) {
    data_.reset(new (std::nothrow) uint8_t[size]);
    if (data_) capacity_ = size;
  }
}

MediaBuffer::~MediaBuffer() = default;

int MediaBuffer::AddRef() { return ref_count_.fetch_add(1, std::memory_order_relaxed) + 1; }

int MediaBuffer::Release() {
  // The count is kept in a local because no member may be read after the delete.
  int count = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) delete this;
  return count;
}

int MediaBuffer::CopyToBuffer(const void* src, int len) {
  if (src == nullptr || len <= 0 || !data_ || len > capacity_) return 1;
  std::memcpy(data_.get(), src, static_cast<size_t>(len));
  length_ = len;
  return 0;
}

int MediaBuffer::ResetFrameInfo() {
  std::memset(frame_info_, 0, sizeof(frame_info_));
  return 0;
}

MediaBufferPtr MediaBufferPool::GetBuffer(int size) {
  for (const MediaBufferPtr& buffer : buffers_) {
    if (buffer->RefCount() == 1 && buffer->GetCapacity() >= size) {
      buffer->ResetFrameInfo();
      return buffer;
    }
  }
  auto* made = new (std::nothrow) MediaBuffer(size);
  // A size above 0 with no capacity means the data area could not be allocated; no reference
  // exists yet, so a plain delete is right.
  if (made == nullptr || (size > 0 && made->GetCapacity() == 0)) {
    delete made;
    return MediaBufferPtr();
  }
  MediaBufferPtr kept(made);
  try {
    buffers_.push_back(kept);
  } catch (const std::bad_alloc&) {
    return MediaBufferPtr();
  }
  return kept;
}

}  // namespace avcore
