// Ticker: a task that runs again and again on its own timer service
// (XTimer, one loop thread): it first runs `first_delay_ms` after start,
// then the delay it returns after the end of each run, until stopped. A
// task with nothing due returns kUntilWoken and sleeps until wake() asks
// for a run: the loop thread then waits with no timer at all, instead of
// looking again on a short period for work that is not there.
// stop() ends the chain and joins the loop thread; the task is never
// running after stop() returns. Not for calling stop() from the task.
//
// Thread-safety: start and stop by the owner; wake from any thread, the
// task included, also while stop runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

#include "base/gmhelper/gm_clock.h"
#include "base/gmhelper/timer_callback.h"
#include "base/gmhelper/x_timer.h"
#include "storage/access/core/access_log.h"

class Ticker : private TimerCallBack {
 public:
  static constexpr uint32_t kUntilWoken = std::numeric_limits<uint32_t>::max();

  Ticker() = default;
  ~Ticker() { stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // `task` returns the delay before its next run in ms, or kUntilWoken.
  void start(uint32_t first_delay_ms, std::function<uint32_t()> task) {
    stop();
    task_ = std::move(task);
    auto timer = std::make_unique<XTimer>();
    if (!timer->start()) {
      access_log(3, "timer service not started: periodic task stays idle");
      return;
    }
    std::lock_guard hold(lock_);
    timer_ = std::move(timer);
    if (!arm(first_delay_ms)) access_log(3, "timer service not started: periodic task stays idle");
  }

  void stop() {
    std::unique_ptr<XTimer> timer;
    {
      std::lock_guard hold(lock_);
      timer.swap(timer_);
      pending_ = 0;
    }
    // A run in progress ends first; the re-arm it asks for finds no timer.
    if (timer) timer->stop();
  }

  // Makes the task run within `within_ms`: a sleeping task is armed, one
  // armed for later is brought forward, one armed sooner keeps its time,
  // and a run in progress is followed by one within that time.
  void wake(uint32_t within_ms = 0) {
    std::lock_guard hold(lock_);
    if (!timer_) return;
    if (running_) {
      woken_within_ = std::min(woken_within_, within_ms);
      return;
    }
    const uint64_t due = GMMonotonicMs() + within_ms;
    if (pending_ != 0) {
      if (pending_due_ <= due) return;
      // Not cancelled: it fired already, and its run is on the way.
      if (!timer_->cancelTimer(pending_)) return;
      pending_ = 0;
    }
    arm(within_ms);
  }

  // The runs of the task so far (tests and diagnostics).
  uint64_t runs() const { return runs_.load(std::memory_order_acquire); }

 private:
  // lock_ held. False when the timer service refused.
  bool arm(uint32_t delay_ms) {
    pending_ = timer_ ? timer_->addTimer(delay_ms, this, nullptr) : 0;
    pending_due_ = GMMonotonicMs() + delay_ms;
    return pending_ != 0;
  }

  void on_timer(int32_t cancelled, uint64_t id, uint64_t, uint64_t, void*) override {
    if (cancelled) return;
    {
      std::lock_guard hold(lock_);
      if (id != pending_) return;  // one stop or wake replaced
      pending_ = 0;
      running_ = true;
      woken_within_ = kUntilWoken;
    }
    uint32_t next = task_();
    runs_.fetch_add(1, std::memory_order_acq_rel);
    std::lock_guard hold(lock_);
    running_ = false;
    next = std::min(next, woken_within_);
    if (next != kUntilWoken) arm(next);  // none once stopping: the chain ends
  }

  std::function<uint32_t()> task_;  // set before the timer runs
  std::mutex lock_;
  std::unique_ptr<XTimer> timer_;  // lock_; set by start, taken by stop
  uint64_t pending_ = 0;           // lock_: the armed timer's id, 0 when none
  uint64_t pending_due_ = 0;       // lock_: when it fires (monotonic ms)
  bool running_ = false;           // lock_: the task runs now
  uint32_t woken_within_ = kUntilWoken;  // lock_: a wake during the run
  std::atomic<uint64_t> runs_{0};
};
