/*
 * Hands pictures from producers to the drawing thread through a locked queue of pooled blocks. A
 * push reserves a block under the lock, copies with the lock released, then locks again to append.
 * The reader takes a reference to the head with look() and later gives it to pop(), which removes
 * it only if it is still in front.
 */
#include "plugin/winrender/frame_queue.h"

#include <atomic>
#include <cstring>
#include <new>

namespace winrender {

FrameQueue::FrameQueue(int width, int height) : width_(width), height_(height) {}

std::shared_ptr<I420Picture> FrameQueue::take_block(size_t bytes) {
  for (const auto& block : pool_) {
    // A count of 1 means only the pool refers to the block; a queued, drawn or half-copied one has
    // more.
    if (block.use_count() == 1 && block->data.capacity() >= bytes) {
      // Pairs with the release of the last other owner's reference, so its
      // reads of the old picture happen before the new copy.
      std::atomic_thread_fence(std::memory_order_acquire);
      block->data.resize(bytes);
      return block;
    }
  }
  try {
    auto block = std::make_shared<I420Picture>();
    block->data.resize(bytes);
    pool_.push_back(block);
    return block;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void FrameQueue::trim_to(size_t count) {
  while (queue_.size() > count) queue_.pop_front();
}

bool FrameQueue::push(const uint8_t* picture, int width, int height, int64_t timestamp,
                      Trim trim, int64_t queuedMs) {
  size_t bytes = i420_size(width, height);
  std::shared_ptr<I420Picture> block;
  {
    std::lock_guard lock(mutex_);
    // Dropping the pool frees only idle blocks; pictures still queued live on through the queue's
    // references.
    if (width != width_ || height != height_) pool_.clear();
    block = take_block(bytes);
    if (!block) return false;
  }
  // Only this producer holds the block now; copy without the lock.
  std::memcpy(block->data.data(), picture, bytes);
  block->width = width;
  block->height = height;
  block->timestamp = timestamp;
  block->queued_ms = queuedMs;

  std::lock_guard lock(mutex_);
  width_ = width;
  height_ = height;
  queue_.push_back(std::move(block));
  has_data_ = true;
  // Trimming after the append keeps the new picture: the 16th one leaves the newest 5.
  if (trim == Trim::on_append && queue_.size() > kTrimAbove) trim_to(kTrimTo);
  if (queue_.size() > kHardLimit) trim_to(kHardLimit);
  return true;
}

void FrameQueue::note_picture(int width, int height) {
  std::lock_guard lock(mutex_);
  width_ = width;
  height_ = height;
  has_data_ = true;
}

FrameQueue::Head FrameQueue::look() {
  Head head;
  std::lock_guard lock(mutex_);
  if (queue_.size() > kTrimAbove) {
    head.trimmed_from = queue_.size();
    trim_to(kTrimTo);
  }
  if (!queue_.empty()) head.picture = queue_.front();
  head.has_data = has_data_;
  head.stop_reason = stop_reason_;
  return head;
}

void FrameQueue::pop(const std::shared_ptr<const I420Picture>& drawn) {
  std::lock_guard lock(mutex_);
  // Compares pointers, not contents, so a head that moved on meanwhile is not lost.
  if (!queue_.empty() && queue_.front() == drawn) queue_.pop_front();
}

void FrameQueue::drop_head() {
  std::lock_guard lock(mutex_);
  if (!queue_.empty()) queue_.pop_front();
}

void FrameQueue::notify_stop(int reason) {
  std::lock_guard lock(mutex_);
  // Queued pictures stay. The next push or note_picture sets has-data again but leaves the stop
  // reason as it is.
  has_data_ = false;
  stop_reason_ = reason;
}

size_t FrameQueue::size() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

size_t FrameQueue::pooled() {
  std::lock_guard lock(mutex_);
  return pool_.size();
}

void FrameQueue::picture_size(int* width, int* height) {
  std::lock_guard lock(mutex_);
  *width = width_;
  *height = height_;
}

}  // namespace winrender
