// TimerCallBack: what a timer service calls when a timer expires, on the
// service's loop thread.
#pragma once

#include <cstdint>

class TimerCallBack {
 public:
  // cancelled: 1 when the timer ends without expiring (cancelled, or its
  // service stopped), else 0. periodic: 1 for a periodic timer. reserved:
  // the caller's value given with the timer (0 for the base service's
  // one-shot timers). context: as given when the timer was scheduled.
  virtual void on_timer(int32_t cancelled, uint64_t timer_id, uint64_t periodic, uint64_t reserved,
                        void* context) = 0;

 protected:
  ~TimerCallBack() = default;
};
