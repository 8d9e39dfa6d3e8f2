// PreciseTimer: the message model's millisecond timers, for the timers a
// session asks for with the precise flag. One thread of its own keeps the
// pending timers ordered by deadline on the monotonic clock and makes every
// call to their owners:
//   - kind 0 (cancelled = 0): the timer fired. A one-shot timer fires once;
//     a periodic one every `delay` ms (missed periods are skipped, not
//     caught up in a burst).
//   - kind 1 (cancelled = 1): the timer ended through cancel_timer or stop;
//     always the last call for that timer, after any kind-0 call.
// A one-shot timer gets exactly one call; a periodic one kind 0 per period
// until it is cancelled, then one kind 1. The owner's arguments are
// (kind, id, periodic, value, context), as the event-loop timers call
// TimerCallBack.
//
// Ids count from 1 and keep rising across stop and start.
//
// cancel_timer waits for a kind-0 call of that timer in progress on the
// timer thread to return (unless it is called from that call), so after it
// returns true the owner sees no further kind-0 call. stop ends every
// pending timer with its kind-1 call before it returns, unless it runs on
// the timer thread (then the calls follow right after the current one).
//
// Thread-safety: set_timer and cancel_timer may be called from any thread,
// owners' callbacks included; start and stop by the owner, one at a time.
// The object must not be destroyed on its own timer thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "base/gmhelper/timer_callback.h"

class PreciseTimer {
 public:
  PreciseTimer();
  ~PreciseTimer();  // stops
  PreciseTimer(const PreciseTimer&) = delete;
  PreciseTimer& operator=(const PreciseTimer&) = delete;

  // Starts the timer thread; true when it runs (also when started already).
  bool start();
  // See above. Nothing when not started.
  void stop();

  // Arms a timer calling `owner` after `delay_ms` (periodic: every
  // `delay_ms`). The new id, or 0 when nothing was armed: not started, no
  // owner, or a periodic timer of 0 ms.
  uint64_t set_timer(uint32_t delay_ms, uint32_t value, bool periodic, TimerCallBack* owner, void* context);

  // Ends a pending timer: true, and its kind-1 call follows on the timer
  // thread. False, calling nothing, when the id is not pending.
  bool cancel_timer(uint64_t id);

  // Tests only: `hook` runs in every stop that found the timer started,
  // right after it took the pending timers and before it ends them, on the
  // stopping thread with no lock held. Set it before the timer is started.
  void set_stop_collected_hook(std::function<void()> hook) { stop_collected_hook_ = std::move(hook); }

 private:
  using Clock = std::chrono::steady_clock;

  struct Timer {
    uint64_t id;
    uint32_t period_ms;
    uint32_t value;
    bool periodic;
    TimerCallBack* owner;
    void* context;
    Clock::time_point deadline;
  };
  struct Due {
    Clock::time_point deadline;
    uint64_t id;
    bool operator>(const Due& other) const { return deadline > other.deadline; }
  };

  void loop();
  bool on_timer_thread() const { return std::this_thread::get_id() == thread_id_.load(); }

  std::atomic<uint64_t> next_id_{0};
  std::mutex lock_;
  std::condition_variable changed_;  // new deadline, ended timer, quit
  std::condition_variable call_done_;  // a kind-0 call returned
  std::map<uint64_t, Timer> timers_;  // pending; guarded by lock_
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due_;  // guarded by lock_; stale ids skipped
  std::deque<Timer> ended_;           // kind-1 calls to make; guarded by lock_
  uint64_t calling_ = 0;              // id of the kind-0 call in progress; guarded by lock_
  bool quit_ = false;                 // guarded by lock_
  bool started_ = false;              // guarded by lock_
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};
  std::function<void()> stop_collected_hook_;
};
