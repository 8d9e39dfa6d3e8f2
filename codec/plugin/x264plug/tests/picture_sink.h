// Test support: collects what a codec's callbacks deliver and lets the test
// wait for a number of outputs (the time limit only guards against a hang).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "../../../common/tests/test_log_writer.h"
#include "codec/video_codec.h"

namespace codec_test {

struct Output {
  std::vector<uint8_t> bytes;
  int32_t value;
  uint64_t timestamp;
  uint8_t key;
  uint8_t kind;
};

class PictureSink {
 public:
  // Every delivery also leaves this text in the test log, so a test can
  // wait for deliveries and codec messages together.
  static constexpr const char* kDelivered = "[sink] picture delivered";

  static void on_frame(void* user, const VCodecBuffer* frame, uint8_t kind) {
    static_cast<PictureSink*>(user)->add(*frame, kind);
  }
  static void on_error(void* user, int32_t event, intptr_t) {
    auto* sink = static_cast<PictureSink*>(user);
    std::lock_guard lock(sink->mutex_);
    if (event == 0) ++sink->idr_requests_;
  }

  bool wait_for(size_t count, int limit_seconds = 60) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(limit_seconds),
                             [&] { return outputs_.size() >= count; });
  }
  std::vector<Output> outputs() {
    std::lock_guard lock(mutex_);
    return outputs_;
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return outputs_.size();
  }
  int idr_requests() {
    std::lock_guard lock(mutex_);
    return idr_requests_;
  }
  // Makes the next delivery wait inside the callback until release() (the
  // codec's worker is then held); `entered()` waits until it is held.
  void hold_next() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void wait_held() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      hold_ = false;
    }
    changed_.notify_all();
  }

 private:
  void add(const VCodecBuffer& frame, uint8_t kind) {
    {
      std::lock_guard lock(mutex_);
      outputs_.push_back({std::vector<uint8_t>(frame.data, frame.data + frame.length), frame.value,
                          frame.timestamp, frame.keyFrame, kind});
    }
    changed_.notify_all();
    TestLog::instance().add(9, kDelivered);  // after the output is visible
    std::unique_lock lock(mutex_);
    if (hold_) {
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !hold_; });
      held_ = false;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Output> outputs_;
  int idr_requests_ = 0;
  bool hold_ = false;
  bool held_ = false;
};

}  // namespace codec_test
