#include "base/gmhelper/x_timer.h"

#include <event2/event.h>
#include <event2/thread.h>

#include <mutex>
#include <vector>

#include "base/gmhelper/gm_ref_counter.h"

// One per scheduled timer; one reference for the bucket entry, one for the
// libevent event. The event is freed by libevent after its finalizer, or
// by stop() for an event that never fired.
struct XTimer::TimerContext : GMRefCounterBase<XTimer::TimerContext> {
  bool cancelled = false;
  uint64_t id = 0;
  bool periodic = false;
  void* context = nullptr;
  uint64_t reserved = 0;
  event* ev = nullptr;
  TimerCallBack* callback = nullptr;
  XTimer* owner = nullptr;
};

namespace {

void use_pthreads_in_libevent() {
  static std::once_flag once;
  std::call_once(once, [] { evthread_use_pthreads(); });
}

}  // namespace

XTimer::XTimer() = default;

XTimer::~XTimer() { stop(); }

timeval XTimer::timeoutOf(uint32_t milliseconds) {
  timeval timeout{};
  timeout.tv_sec = time_t(milliseconds / 1000);
  timeout.tv_usec = suseconds_t(milliseconds % 1000) * 1000;
  return timeout;
}

bool XTimer::start() {
  if (started_.load(std::memory_order_acquire)) return true;
  use_pthreads_in_libevent();
  event_config* config = event_config_new();
  if (config == nullptr) return false;
  base_ = event_base_new_with_config(config);
  event_config_free(config);
  if (base_ == nullptr) return false;
  thread_ = std::make_unique<GMThread>();
  if (!thread_->start()) {
    thread_.reset();
    event_base_free(base_);
    base_ = nullptr;
    return false;
  }
  buckets_ = std::make_unique<std::array<Bucket, kBucketNum>>();
  started_.store(true, std::memory_order_release);
  thread_->run(this, &XTimer::runLoop, nullptr);
  return true;
}

void XTimer::runLoop(void* self, void*) {
  event_base_loop(static_cast<XTimer*>(self)->base_, EVLOOP_NO_EXIT_ON_EMPTY);
}

uint64_t XTimer::addTimer(uint32_t milliseconds, TimerCallBack* callback, void* context) {
  return addTimer(milliseconds, 0, false, callback, context);
}

uint64_t XTimer::addTimer(uint32_t milliseconds, uint32_t value, bool periodic, TimerCallBack* callback,
                          void* context) {
  std::shared_lock calls(calls_);
  if (!started_.load(std::memory_order_acquire)) return 0;
  auto* timer = new TimerContext;
  const short flags = periodic ? short(EV_FINALIZE | EV_PERSIST) : short(EV_FINALIZE);
  timer->ev = event_new(base_, -1, flags, &XTimer::onExpired, timer);
  if (timer->ev == nullptr) {
    delete timer;
    return 0;
  }
  timer->periodic = periodic;
  timer->reserved = value;
  timer->context = context;
  timer->callback = callback;
  timer->owner = this;
  // Once the event is added the loop may fire and free the timer at any
  // moment: nothing reads `timer` after a successful event_add.
  const uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed) + 1;
  timer->id = id;

  Bucket& bucket = bucketOf(id);
  timer->AddRef();
  {
    GMAutoLock guard(bucket.lock);
    bucket.timers.emplace(id, timer);
  }
  timer->AddRef();
  timeval timeout = timeoutOf(milliseconds);
  if (event_add(timer->ev, &timeout) == 0) return id;

  {
    GMAutoLock guard(bucket.lock);
    bucket.timers.erase(id);
  }
  event_free(timer->ev);
  timer->Release();
  timer->Release();
  return 0;
}

void XTimer::onExpired(int, short, void* context) {
  auto* timer = static_cast<TimerContext*>(context);
  Bucket& bucket = timer->owner->bucketOf(timer->id);
  bool fired = false;
  {
    GMAutoLock guard(bucket.lock);
    auto found = bucket.timers.find(timer->id);
    if (found != bucket.timers.end()) {
      fired = true;
      if (!timer->periodic) {
        bucket.timers.erase(found);
        timer->Release();  // the bucket's reference; the event's remains
      }
    }
  }
  // Not found: cancelTimer took it out of its bucket and finalizes the
  // event itself; one finalization per event.
  if (!fired) return;
  timer->callback->on_timer(0, timer->id, timer->periodic, timer->reserved, timer->context);
  if (!timer->periodic) event_free_finalize(0, timer->ev, &XTimer::onFinalized);
}

bool XTimer::cancelTimer(uint64_t id) {
  std::shared_lock calls(calls_);
  if (!started_.load(std::memory_order_acquire)) return false;
  Bucket& bucket = bucketOf(id);
  TimerContext* timer = nullptr;
  {
    GMAutoLock guard(bucket.lock);
    auto found = bucket.timers.find(id);
    if (found == bucket.timers.end()) return false;
    timer = found->second;
    bucket.timers.erase(found);
  }
  // The event's reference keeps the context alive until its finalizer has
  // made the cancelled call on the loop thread, after any running expiry.
  timer->cancelled = true;
  event_free_finalize(0, timer->ev, &XTimer::onFinalized);
  timer->Release();  // the bucket's reference
  return true;
}

void XTimer::onFinalized(event*, void* context) {
  auto* timer = static_cast<TimerContext*>(context);
  if (timer->cancelled)
    timer->callback->on_timer(1, timer->id, timer->periodic, timer->reserved, timer->context);
  timer->Release();  // the event's reference; libevent frees the event next
}

void XTimer::stop() {
  {
    std::unique_lock calls(calls_);
    if (!started_.exchange(false, std::memory_order_acq_rel)) return;
  }
  event_base_loopexit(base_, nullptr);
  thread_.reset();  // joins the loop thread

  // Timers still pending: end each with one cancelled call.
  std::vector<TimerContext*> pending;
  for (Bucket& bucket : *buckets_) {
    GMAutoLock guard(bucket.lock);
    for (auto& [id, timer] : bucket.timers) pending.push_back(timer);
    bucket.timers.clear();
  }
  for (TimerContext* timer : pending) {
    event_free(timer->ev);
    timer->cancelled = true;
    timer->callback->on_timer(1, timer->id, timer->periodic, timer->reserved, timer->context);
    // The freed event and the cleared bucket held its only references.
    delete timer;
  }
  event_base_free(base_);  // runs finalizers still queued
  base_ = nullptr;
  buckets_.reset();
}
