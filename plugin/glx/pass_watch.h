// PassWatch: what a render thread's passes did, for whoever needs to know
// that a render with nothing new stays asleep (tests, diagnostics). The
// render thread notes every presented frame and, before each idle wait,
// which request the pass that found nothing to do had seen; another thread
// asks for a fresh look and waits until a pass that began after its request
// went idle, then reads how many frames were presented.
//
// Threads: `pass_begins`, `presented` and `going_idle` on the render thread;
// `request`, `wait_idle` and `presents` on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace glx {

class PassWatch {
 public:
  // Render thread: at the start of a pass, the request it answers.
  uint64_t pass_begins() const { return requested_.load(std::memory_order_acquire); }
  void presented() { presents_.fetch_add(1, std::memory_order_relaxed); }
  // Render thread: the pass that began with `seen` found nothing to do.
  void going_idle(uint64_t seen) {
    {
      std::lock_guard lock(mutex_);
      if (seen > idle_) idle_ = seen;
    }
    idle_changed_.notify_all();
  }

  // Any thread: a new request; the caller then wakes the render thread.
  uint64_t request() { return requested_.fetch_add(1, std::memory_order_acq_rel) + 1; }
  // Waits until a pass that began after `ticket` was requested went idle:
  // everything done before the request has been looked at. False when that
  // did not happen within `limit` (a render that never rests).
  bool wait_idle(uint64_t ticket, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_changed_.wait_for(lock, limit, [&] { return idle_ >= ticket; });
  }
  uint64_t presents() const { return presents_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> requested_{0};
  std::atomic<uint64_t> presents_{0};
  std::mutex mutex_;
  std::condition_variable idle_changed_;
  uint64_t idle_ = 0;  // mutex_
};

}  // namespace glx
