// A tick source the test steps by hand: Fire() runs the tick on the calling
// thread; Stop waits for a Fire in progress. With `refuse` set, Start fails
// as a timer queue that cannot make a timer does.
#pragma once

#include <functional>
#include <mutex>

#include "avcore/audio/tick_source.h"

namespace avcore::audio {

class ManualTicks final : public TickSource {
 public:
  uint64_t Start(uint32_t, std::function<void()> tick) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (refuse) return 0;
    tick_ = std::move(tick);
    return ++handle_;
  }
  bool Stop(uint64_t handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handle != handle_ || !tick_) return false;
    tick_ = nullptr;
    return true;
  }
  // True when a tick ran.
  bool Fire() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!tick_) return false;
    tick_();
    return true;
  }

  bool refuse = false;  // set before Start is called

 private:
  std::mutex mutex_;
  std::function<void()> tick_;  // guarded by mutex_
  uint64_t handle_ = 0;         // guarded by mutex_
};

}  // namespace avcore::audio
