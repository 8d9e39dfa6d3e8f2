// GMCustomTimer<Stat>: a timer service that calls one handler of a target
// object at each expiry: target->compute_tcb() (Stat provides
// `int32_t compute_tcb()`); the handler re-arms itself by calling SetTimer
// again. It owns its XTimer and therefore its own loop thread.
//
// Made as a process-wide singleton by its users: init() starts the service,
// enable() is called once the singleton exists, and only then does SetTimer
// schedule anything. Thread-safety: SetTimer from any thread (the handler
// included); init, enable and destruction by the owner. The destructor stops
// the service: pending requests are dropped without calling their handlers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/gmhelper/timer_callback.h"
#include "base/gmhelper/x_timer.h"

template <typename Stat>
class GMCustomTimer : public TimerCallBack {
 public:
  GMCustomTimer() = default;
  ~GMCustomTimer() {
    if (timer_) timer_->stop();
  }
  GMCustomTimer(const GMCustomTimer&) = delete;
  GMCustomTimer& operator=(const GMCustomTimer&) = delete;

  // Creates and starts the XTimer once; true while it runs.
  bool init() {
    if (started_) return true;
    auto timer = std::make_unique<XTimer>();
    if (!timer->start()) return false;
    timer_ = std::move(timer);
    started_ = true;
    return true;
  }

  void enable() { enabled_.store(true, std::memory_order_release); }

  // Schedules one call of target->compute_tcb() after `milliseconds`.
  // False when not started or not enabled, or when the timer cannot be
  // added.
  bool SetTimer(uint32_t milliseconds, Stat* target) {
    if (!started_ || !enabled_.load(std::memory_order_acquire)) return false;
    auto* request = new Request{target, &GMCustomTimer::callHandler, 0};
    if (timer_->addTimer(milliseconds, this, request) == 0) {
      delete request;
      return false;
    }
    return true;
  }

  void on_timer(int32_t cancelled, uint64_t, uint64_t, uint64_t, void* context) override {
    std::unique_ptr<Request> request(static_cast<Request*>(context));
    if (!cancelled) request->handler(request->target);
  }

 private:
  struct Request {
    Stat* target;
    int32_t (*handler)(Stat*);
    uint64_t reserved;
  };

  static int32_t callHandler(Stat* target) { return target->compute_tcb(); }

  std::unique_ptr<XTimer> timer_;
  std::atomic<bool> enabled_{false};
  bool started_ = false;
};
