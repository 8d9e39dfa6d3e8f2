#include "evmodel/precise_timer.h"

PreciseTimer::PreciseTimer() = default;

PreciseTimer::~PreciseTimer() {
  stop();
  if (thread_.joinable()) thread_.join();  // stop ran on the timer thread
}

bool PreciseTimer::start() {
  std::unique_lock guard(lock_);
  if (started_) return true;
  if (thread_.joinable()) {
    // stop ran on the timer thread last time: that thread ends on its own.
    guard.unlock();
    thread_.join();
    guard.lock();
  }
  quit_ = false;
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (...) {
    return false;
  }
  thread_id_.store(thread_.get_id());
  started_ = true;
  return true;
}

uint64_t PreciseTimer::set_timer(uint32_t delay_ms, uint32_t value, bool periodic, TimerCallBack* owner,
                                 void* context) {
  if (owner == nullptr || (periodic && delay_ms == 0)) return 0;
  std::lock_guard guard(lock_);
  if (!started_) return 0;
  const uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed) + 1;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(delay_ms);
  timers_.emplace(id, Timer{id, delay_ms, value, periodic, owner, context, deadline});
  const bool earliest = due_.empty() || deadline < due_.top().deadline;
  due_.push({deadline, id});
  if (earliest) changed_.notify_all();
  return id;
}

bool PreciseTimer::cancel_timer(uint64_t id) {
  std::unique_lock guard(lock_);
  auto found = timers_.find(id);
  if (found == timers_.end()) return false;
  ended_.push_back(found->second);
  timers_.erase(found);
  changed_.notify_all();
  // A kill waits for the timer's call in progress, so its owner can free
  // what the call uses once cancel returns.
  if (!on_timer_thread()) call_done_.wait(guard, [&] { return calling_ != id; });
  return true;
}

void PreciseTimer::stop() {
  std::vector<uint64_t> ids;
  {
    std::lock_guard guard(lock_);
    if (!started_) return;
    // Cleared with the collection, under one lock: a timer armed from now
    // on (by a call this stop makes, or another thread) is refused rather
    // than left behind uncollected.
    started_ = false;
    for (const auto& [id, timer] : timers_) ids.push_back(id);
  }
  if (stop_collected_hook_) stop_collected_hook_();
  for (uint64_t id : ids) cancel_timer(id);
  {
    std::lock_guard guard(lock_);
    // Set after the ended timers were queued: the thread makes their calls
    // before it sees the marker.
    quit_ = true;
    changed_.notify_all();
  }
  if (!on_timer_thread()) thread_.join();
}

void PreciseTimer::loop() {
  std::unique_lock guard(lock_);
  for (;;) {
    if (!ended_.empty()) {
      Timer timer = ended_.front();
      ended_.pop_front();
      guard.unlock();
      timer.owner->on_timer(1, timer.id, timer.periodic, timer.value, timer.context);
      guard.lock();
      continue;
    }
    if (quit_) break;
    if (due_.empty()) {
      changed_.wait(guard);
      continue;
    }
    const Due next = due_.top();
    const Clock::time_point now = Clock::now();
    if (next.deadline > now) {
      changed_.wait_until(guard, next.deadline);
      continue;
    }
    due_.pop();
    auto found = timers_.find(next.id);
    if (found == timers_.end() || found->second.deadline != next.deadline) continue;  // cancelled
    Timer timer = found->second;
    if (timer.periodic) {
      Clock::time_point following = timer.deadline + std::chrono::milliseconds(timer.period_ms);
      if (following <= now) following = now + std::chrono::milliseconds(timer.period_ms);
      found->second.deadline = following;
      due_.push({following, timer.id});
    } else {
      timers_.erase(found);
    }
    calling_ = timer.id;
    guard.unlock();
    timer.owner->on_timer(0, timer.id, timer.periodic, timer.value, timer.context);
    guard.lock();
    calling_ = 0;
    call_done_.notify_all();
  }
  thread_id_.store(std::thread::id());
}
