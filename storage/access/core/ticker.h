// Ticker: a task that runs again and again on its own timer service
// (XTimer, one loop thread): it first runs `first_delay_ms` after start,
// then the delay it returns after the end of each run, until stopped.
// stop() ends the chain and joins the loop thread; the task is never
// running after stop() returns. Not for calling stop() from the task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/gmhelper/timer_callback.h"
#include "base/gmhelper/x_timer.h"
#include "storage/access/core/access_log.h"

class Ticker : private TimerCallBack {
 public:
  Ticker() = default;
  ~Ticker() { stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // `task` returns the delay before its next run in ms.
  void start(uint32_t first_delay_ms, std::function<uint32_t()> task) {
    stop();
    task_ = std::move(task);
    auto timer = std::make_unique<XTimer>();
    if (!timer->start() || timer->addTimer(first_delay_ms, this, nullptr) == 0) {
      access_log(3, "timer service not started: periodic task stays idle");
      return;
    }
    timer_ = std::move(timer);
  }

  void stop() {
    if (!timer_) return;
    timer_->stop();  // a run in progress ends first; the re-arm it asks for is refused
    timer_.reset();
  }

 private:
  void on_timer(int32_t cancelled, uint64_t, uint64_t, uint64_t, void*) override {
    if (cancelled) return;
    const uint32_t next = task_();
    timer_->addTimer(next, this, nullptr);  // 0 once stopping: the chain ends
  }

  std::function<uint32_t()> task_;  // set before the timer runs
  std::unique_ptr<XTimer> timer_;   // changed by start and stop only, never while the loop runs
};
