// The recorder's sound mixer held at each step of its blocks, for tests
// that take new positions up (PositionBegins, then their sound) on threads
// of their own at every point among those steps. Every move waits for an
// event: the mixing thread standing at its next step, a caller returning,
// or one more caller waiting for a mark.
#pragma once

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "recording/stand_in/sound_blend.h"

namespace rectest {

class MixerSteps {
 public:
  // The mixer's step hook: holds the mixing thread at each step until it
  // is let go, and counts the callers that wait for a mark.
  void Hook(recording::SoundBlendStep step) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (step == recording::SoundBlendStep::kNewPositionWaits) {
      ++waits_;
      cv_.notify_all();
      return;
    }
    if (free_) return;
    const uint64_t pause = ++pauses_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return free_ || released_ >= pause; });
  }
  // Waits until the mixing thread stands at its next step.
  bool AwaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return pauses_ > released_; });
  }
  // Lets the mixing thread go on to its next step.
  bool Step() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = pauses_;
    }
    cv_.notify_all();
    return AwaitHeld();
  }
  // Lets the mixing thread run on, held no more.
  void Free() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      free_ = true;
    }
    cv_.notify_all();
  }
  // A caller's take-up returned.
  void Done() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    cv_.notify_all();
  }
  // Waits until `callers` take-ups returned or, with `waitsBefore` given,
  // one more waits for a mark than did before.
  bool AwaitCaller(int callers, int waitsBefore = INT32_MAX) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return done_ == callers || waits_ > waitsBefore; });
  }
  bool Returned(int callers) {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_ == callers;
  }
  int waits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t pauses_ = 0, released_ = 0;  // guarded by mutex_
  int waits_ = 0, done_ = 0;            // guarded by mutex_
  bool free_ = false;                   // guarded by mutex_
};

}  // namespace rectest
