// XTimer: a timer service: one thread runs a libevent loop, on which any
// thread schedules one-shot or periodic timers by a duration in
// milliseconds. When a timer expires, the loop thread calls its
// TimerCallBack with the timer's id, its periodic flag, the caller's 32-bit
// value (as `reserved`) and its context, one callback at a time.
//
// Ids are 1, 2, 3, ... in the order of the addTimer calls. Pending timers
// are kept in 127 buckets (id mod 127), each under its own lock. The loop
// stays alive while nothing is pending. A timer of 0 ms fires on the next
// turn of the loop, never inside the addTimer call.
//
// A periodic timer fires every `milliseconds` until it is cancelled.
// cancelTimer ends a pending timer: its callback runs exactly once more,
// with cancelled = 1, on the loop thread, after any call of it in progress
// has returned. A one-shot timer therefore gets exactly one call: the
// expiry or the cancellation, whichever takes it out of its bucket first.
//
// stop() (also run by the destructor) ends the service: later addTimer
// calls return 0 and cancelTimer calls false, the loop thread is asked to
// exit and joined, and each timer still pending is called once with
// cancelled = 1, on the stopping thread, before stop returns. stop must not
// be called from a timer callback (it joins the loop thread).
//
// Thread-safety: addTimer and cancelTimer may be called from any thread,
// timer callbacks included, also while stop runs; start and stop by the
// owner.
#pragma once

#include <sys/time.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>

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

  // The same with the message model's choices: `periodic` timers re-arm
  // after every expiry, and `value` comes back as the `reserved` argument of
  // every call (periodic as the `periodic` argument).
  uint64_t addTimer(uint32_t milliseconds, uint32_t value, bool periodic, TimerCallBack* callback,
                    void* context);

  // Ends a pending timer (see above). False, calling nothing, when the id
  // is not pending: fired already (one-shot), cancelled, never scheduled, or
  // the service is not running.
  bool cancelTimer(uint64_t id);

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
  // Held shared by addTimer and cancelTimer for their whole work, taken
  // exclusively by stop only to clear started_: once stop has it, no call
  // is half-way through the buckets or the base.
  std::shared_mutex calls_;
  std::atomic<bool> started_{false};
  std::unique_ptr<std::array<Bucket, kBucketNum>> buckets_;
  std::atomic<uint64_t> next_id_{0};
};
