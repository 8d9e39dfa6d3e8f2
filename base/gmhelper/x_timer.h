// XTimer: a timer service: one thread runs a libevent loop, on which any
// thread schedules one-shot timers by a duration in milliseconds. When a
// timer expires, the loop thread calls its TimerCallBack with the timer's id
// and context, one callback at a time.
//
// Ids are 1, 2, 3, ... in the order of the addTimer calls. Pending timers
// are kept in 127 buckets (id mod 127), each under its own lock. The loop
// stays alive while nothing is pending. A timer of 0 ms fires on the next
// turn of the loop, never inside the addTimer call.
//
// stop() (also run by the destructor) ends the service: later addTimer
// calls return 0, the loop thread is asked to exit and joined, and each
// timer still pending is called once with cancelled = 1, on the stopping
// thread, before stop returns. stop must not be called from a timer
// callback (it joins the loop thread).
//
// Thread-safety: addTimer may be called from any thread, timer callbacks
// included; start and stop by the owner, and stop only once no other
// thread can still call addTimer (timer callbacks may: they are waited
// for).
#pragma once

#include <sys/time.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "base/gmhelper/gm_lock.h"
#include "base/gmhelper/gm_thread.h"
#include "base/gmhelper/timer_callback.h"

struct event_base;

class XTimer {
 public:
  static constexpr uint64_t kBucketNum = 127;

  XTimer();
  ~XTimer();
  XTimer(const XTimer&) = delete;
  XTimer& operator=(const XTimer&) = delete;

  // Makes the event base and starts the loop thread. True when running
  // (also when started already); false when the base or the thread cannot
  // be made (nothing is left behind).
  bool start();

  // Schedules callback->on_timer(0, id, 0, 0, context) after `milliseconds`.
  // Returns the timer's id, or 0 when the service is not running or the
  // timer cannot be added. `callback` must outlive the timer's call.
  uint64_t addTimer(uint32_t milliseconds, TimerCallBack* callback, void* context);

  // See above. Nothing when not started.
  void stop();

  // The libevent time-out of a timer of `milliseconds`.
  static timeval timeoutOf(uint32_t milliseconds);

  struct TimerContext;

 private:
  struct Bucket {
    GMLock lock;
    std::map<uint64_t, TimerContext*> timers;  // guarded by lock
  };

  static void runLoop(void* self, void*);
  static void onExpired(int, short, void* context);
  static void onFinalized(struct event*, void* context);
  Bucket& bucketOf(uint64_t id) { return (*buckets_)[id % kBucketNum]; }

  event_base* base_ = nullptr;
  std::unique_ptr<GMThread> thread_;
  std::atomic<bool> started_{false};
  std::unique_ptr<std::array<Bucket, kBucketNum>> buckets_;
  std::atomic<uint64_t> next_id_{0};
};
