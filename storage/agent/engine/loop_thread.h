// LoopThread: a thread that calls one procedure again and again while its
// running flag is set; each procedure ends with wait_period() on the
// thread's wake event. stop() clears the flag, signals the event and joins.
//
// start and stop are called by the owner (not from the loop's own thread);
// wake and running may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "platform/event.h"

class LoopThread {
 public:
  LoopThread() : wake_(plat::Event::Reset::manual, false) {}
  ~LoopThread() { stop(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Starts calling `procedure`; false when the thread could not start.
  bool start(std::function<void()> procedure);
  void stop();
  bool running() const { return running_.load(std::memory_order_acquire); }

  // Wakes a waiting procedure (its wait ends early).
  void wake() { wake_.set(); }
  // Waits up to `ms` on the wake event, then resets it.
  void wait_period(uint32_t ms);

 private:
  std::atomic<bool> running_{false};
  plat::Event wake_;
  std::thread thread_;
};
