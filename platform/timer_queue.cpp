/*
 * Keeps timers in a map and runs them on one thread, started by create() when none runs yet. The
 * loop scans for the earliest due time, waits for it, and calls the callback with the mutex
 * released, so callbacks can create and remove timers. One condition variable serves both
 * directions: create(), remove() and the destructor wake the loop with it, and the loop tells
 * remove() that a callback has ended.
 */
#include "platform/timer_queue.h"

#include <system_error>

#include "platform/thread.h"

namespace plat {

TimerQueue& TimerQueue::default_queue() {
  static TimerQueue* queue = new TimerQueue();
  return *queue;
}

TimerQueue::TimerQueue() = default;

TimerQueue::~TimerQueue() {
  std::thread thread;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    timers_.clear();
    changed_.notify_all();
    thread = std::move(thread_);
  }
  // Joined without the mutex, which run() needs to see stopping_ and leave.
  if (thread.joinable()) thread.join();
}

TimerQueue::TimerId TimerQueue::create(uint32_t due_ms, uint32_t period_ms, Callback callback) {
  if (!callback) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return 0;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return 0;
    }
    thread_id_ = thread_.get_id();
  }
  TimerId id = next_id_++;
  timers_[id] = Timer{Clock::now() + std::chrono::milliseconds(due_ms), std::chrono::milliseconds(period_ms),
                      std::make_shared<Callback>(std::move(callback))};
  changed_.notify_all();
  return id;
}

bool TimerQueue::remove(TimerId id) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool found = timers_.erase(id) > 0;
  if (std::this_thread::get_id() != thread_id_) {
    // The entry is already erased, so the loop cannot pick this id again while we wait.
    changed_.wait(lock, [&] { return running_ != id; });
  }
  changed_.notify_all();
  return found;
}

void TimerQueue::run() {
  set_current_thread_name("timer-queue");
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (timers_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto next = timers_.begin();
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
      if (it->second.due < next->second.due) next = it;
    Clock::time_point now = Clock::now();
    if (next->second.due > now) {
      // A copy: the timer may be removed while we wait.
      Clock::time_point due = next->second.due;
      changed_.wait_until(lock, due);
      continue;
    }
    TimerId id = next->first;
    std::shared_ptr<Callback> callback = next->second.callback;
    if (next->second.period.count() == 0) {
      timers_.erase(next);
    } else {
      Timer& timer = next->second;
      timer.due += timer.period;
      // With due 100, period 10 and now 135, due becomes 110, which has passed, so the next tick
      // is at 145.
      if (timer.due <= now) timer.due = now + timer.period;  // skip missed ticks
    }
    running_ = id;
    lock.unlock();
    (*callback)();
    // Released before running_ is cleared, so once a waiting remove() returns, this thread no
    // longer holds the callback or its captures.
    callback.reset();
    lock.lock();
    running_ = 0;
    changed_.notify_all();
  }
}

}  // namespace plat
