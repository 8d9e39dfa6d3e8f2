// Collects the frames an audio codec hands to its callback (a copy of each
// with its timestamp) and lets a test wait for a number of them. The
// callback may run on any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "codec/audio_codec.h"

namespace pcm_test {

class FrameCollector {
 public:
  struct Frame {
    std::vector<uint8_t> data;
    uint64_t timestamp;
  };

  static void callback(void* user, const ACodecBuffer* frame) {
    auto* self = static_cast<FrameCollector*>(user);
    std::lock_guard lock(self->mutex_);
    self->frames_.push_back({std::vector<uint8_t>(frame->data, frame->data + frame->length),
                             frame->timestamp});
    self->changed_.notify_all();
  }

  // Waits until at least `count` frames arrived; false after a generous
  // limit (a hung codec must fail the test, not hang it).
  bool wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [&] { return frames_.size() >= count; });
  }

  // Waits until a frame with `timestamp` arrived (same limit).
  bool wait_for_timestamp(uint64_t timestamp) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      return !frames_.empty() && frames_.back().timestamp == timestamp;
    });
  }

  std::vector<Frame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }

  // All frames' bytes as 16-bit samples, in order.
  std::vector<int16_t> samples() const {
    std::lock_guard lock(mutex_);
    std::vector<int16_t> out;
    for (const auto& f : frames_) {
      const auto* s = reinterpret_cast<const int16_t*>(f.data.data());
      out.insert(out.end(), s, s + f.data.size() / 2);
    }
    return out;
  }

  size_t total_bytes() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& f : frames_) n += f.data.size();
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Frame> frames_;
};

}  // namespace pcm_test
