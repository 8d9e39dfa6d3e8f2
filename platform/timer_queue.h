// TimerQueue: periodic and one-shot timers whose callbacks all run, one after
// another, on the queue's single thread. It stands in for the system's
// default timer queue with callbacks run in the timer thread: ticks of
// different timers never overlap, and a periodic timer never overlaps with
// itself.
//
// Periodic timers keep a fixed rate (due times advance by the period); a
// timer that fell a whole period behind (a long callback, a stalled
// machine) skips the ticks it missed instead of firing them in a burst.
//
// Thread-safety: every member may be called from any thread, including from
// inside a callback. remove() waits for a running callback of that timer to
// finish, except when a callback removes its own timer (then it returns at
// once and the timer never fires again). A callback must not wait for
// another thread that is itself removing a timer of this queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace plat {

class TimerQueue {
 public:
  using Callback = std::function<void()>;
  using TimerId = uint64_t;  // never 0

  // The process-wide queue, made on first use and never destroyed; its
  // thread starts with the first timer.
  static TimerQueue& default_queue();

  TimerQueue();
  // Removes every timer (waiting for a running callback) and ends the thread.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // First call after `due_ms`, then every `period_ms` (0: once). Returns the
  // timer's id, or 0 when `callback` is empty or the thread cannot start.
  TimerId create(uint32_t due_ms, uint32_t period_ms, Callback callback);

  // Cancels a timer; see the class comment for the wait. False for an id
  // that is not (or no longer) a timer of this queue.
  bool remove(TimerId id);

 private:
  using Clock = std::chrono::steady_clock;
  struct Timer {
    Clock::time_point due;
    Clock::duration period;
    std::shared_ptr<Callback> callback;  // shared so a self-removal cannot free it mid-call
  };

  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<TimerId, Timer> timers_;  // guarded by mutex_
  TimerId next_id_ = 1;              // guarded by mutex_
  TimerId running_ = 0;              // guarded by mutex_: the timer whose callback runs now
  bool stopping_ = false;            // guarded by mutex_
  std::thread thread_;               // started under mutex_
  std::thread::id thread_id_;        // guarded by mutex_
};

}  // namespace plat
