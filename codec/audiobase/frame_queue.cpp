/*
 * Moves audio bytes from pushing threads to a worker through two lists under one mutex: work_ in
 * arrival order and free_ for emptied items. Both add functions make room, obtain an item, append
 * the bytes and stamp it before take() can see it; recycle() closes the loop. Helpers ending in
 * _locked expect the caller to hold mutex_, which is not recursive.
 */
#include "frame_queue.h"

#include <algorithm>
#include <cstring>

namespace audiocodec {

namespace {

// The unsigned time stops at 0 instead of wrapping: 640 bytes behind at 32000 bytes per second is
// 20 ms, so 1020 becomes 1000 and 15 becomes 0.
uint64_t moved_back(uint64_t timestamp, int64_t bytes_behind, int32_t bytes_per_second) {
  if (timestamp == 0 || bytes_per_second <= 0) return timestamp;
  const auto ms = static_cast<uint64_t>(bytes_behind * 1000 / bytes_per_second);
  return timestamp > ms ? timestamp - ms : 0;
}

// Appends after the bytes already filled; resize() keeps those, and a reused buffer that is long
// enough keeps its size.
void copy_into(QueuedFrame& item, const uint8_t* data, int32_t length) {
  const size_t needed = static_cast<size_t>(item.length) + static_cast<size_t>(length);
  if (item.data.size() < needed) item.data.resize(needed);
  std::memcpy(item.data.data() + item.length, data, static_cast<size_t>(length));
  item.length += length;
}

}  // namespace

void FrameQueue::configure(size_t max_frames, int32_t frame_bytes) {
  std::lock_guard lock(mutex_);
  // A limit of 0 would send make_room_locked() to the front of an empty queue, so at least one
  // frame is allowed.
  max_frames_ = std::max<size_t>(max_frames, 1);
  frame_bytes_ = frame_bytes;
}

void FrameQueue::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
}

void FrameQueue::close() {
  {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  changed_.notify_all();
}

void FrameQueue::clear() {
  std::lock_guard lock(mutex_);
  work_.clear();
  free_.clear();
}

std::unique_ptr<QueuedFrame> FrameQueue::free_item_locked() {
  if (free_.empty()) return std::make_unique<QueuedFrame>();
  auto item = std::move(free_.front());
  free_.pop_front();
  item->length = 0;
  return item;
}

size_t FrameQueue::make_room_locked() {
  size_t dropped = 0;
  // A loop, because configure() may have lowered the limit below the number of frames already
  // waiting.
  while (work_.size() >= max_frames_) {
    auto oldest = std::move(work_.front());
    work_.pop_front();
    oldest->length = 0;
    free_.push_back(std::move(oldest));
    ++dropped;
  }
  return dropped;
}

bool FrameQueue::front_ready_locked() const {
  return !work_.empty() && (frame_bytes_ <= 0 || work_.front()->length >= frame_bytes_);
}

size_t FrameQueue::add(const uint8_t* data, int32_t length, uint64_t timestamp) {
  size_t dropped;
  {
    std::lock_guard lock(mutex_);
    dropped = make_room_locked();
    auto item = free_item_locked();
    copy_into(*item, data, length);
    item->timestamp = timestamp;
    work_.push_back(std::move(item));
  }
  changed_.notify_one();
  return dropped;
}

size_t FrameQueue::add_assembled(const uint8_t* data, int32_t length, uint64_t timestamp,
                                 int32_t bytes_per_second) {
  size_t dropped = 0;
  bool completed = false;
  {
    std::lock_guard lock(mutex_);
    if (frame_bytes_ <= 0) return 0;
    int32_t used = 0;
    if (!work_.empty() && work_.back()->length < frame_bytes_) {
      QueuedFrame& last = *work_.back();
      // With 640-byte frames and 500 bytes waiting, a push of 1000 puts 140 here, then 640 and 220
      // in new items.
      const int32_t n = std::min(length, frame_bytes_ - last.length);
      copy_into(last, data, n);
      used = n;
      last.timestamp = moved_back(timestamp, length - used, bytes_per_second);
      completed = last.length == frame_bytes_;
    }
    while (used < length) {
      dropped += make_room_locked();
      auto item = free_item_locked();
      item->data.reserve(static_cast<size_t>(frame_bytes_));
      const int32_t n = std::min(length - used, frame_bytes_);
      copy_into(*item, data + used, n);
      used += n;
      item->timestamp = moved_back(timestamp, length - used, bytes_per_second);
      // Stays true once set, so a partial last piece does not suppress the wake-up for a frame
      // finished earlier in the push.
      completed = completed || item->length == frame_bytes_;
      work_.push_back(std::move(item));
    }
  }
  if (completed) changed_.notify_one();
  return dropped;
}

bool FrameQueue::take(std::unique_ptr<QueuedFrame>& frame) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !open_ || front_ready_locked(); });
  // Closing wins over waiting frames: they stay in work_ and `frame` is left unchanged.
  if (!open_) return false;
  frame = std::move(work_.front());
  work_.pop_front();
  return true;
}

void FrameQueue::recycle(std::unique_ptr<QueuedFrame> frame) {
  if (!frame) return;
  frame->length = 0;
  std::lock_guard lock(mutex_);
  free_.push_back(std::move(frame));
}

size_t FrameQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return work_.size();
}

size_t FrameQueue::free_items() const {
  std::lock_guard lock(mutex_);
  return free_.size();
}

}  // namespace audiocodec
