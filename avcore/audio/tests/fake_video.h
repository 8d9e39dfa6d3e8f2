// A paired video receive stream as the audio stream sees it: it records the
// audio times it is given and reports a set lateness.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "avcore/core/stream.h"

namespace avcore::audio {

class FakeVideo final : public IAVSyn {
 public:
  void SetAudioTime(int64_t time) override {
    std::lock_guard<std::mutex> lock(mutex_);
    times_.push_back(time);
  }
  int GetVideoTimeDiff(int64_t* diff, int64_t, int64_t) override {
    *diff = lateness_.load();
    return 0;
  }
  void set_lateness(int64_t ms) { lateness_ = ms; }
  std::vector<int64_t> times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }

 private:
  std::atomic<int64_t> lateness_{-1};
  std::mutex mutex_;
  std::vector<int64_t> times_;  // guarded by mutex_
};

}  // namespace avcore::audio
