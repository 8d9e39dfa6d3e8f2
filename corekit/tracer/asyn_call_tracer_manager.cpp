/*
 * Watches registered tracers from a background thread and reports those that stay unfinished past
 * their limit. reg_tracer stores a tracer with a counted reference in tracers_; loop repeats
 * check_proc, which picks out finished and overdue entries under lock_ but logs and releases after
 * letting it go. Shutdown ends the thread before dropping the remaining references. The
 * GMSingleTon members make and delete the shared instance under a separate lock.
 */
#include "corekit/tracer/asyn_call_tracer_manager.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/gmhelper/gm_clock.h"
#include "base/gmhelper/gm_interval.h"
#include "corekit/internal/log_records.h"
#include "corekit/tracer/asyn_call_tracer.h"
#include "corekit/tracer/stack_records.h"

namespace {

constexpr GMInterval kCheckPeriod{"tracer.check", 200};

}  // namespace

AsynCallTracerManager::AsynCallTracerManager() {
  // Must exist before the thread starts, because the loop waits on it in its first cycle.
  pace_.create(false);
  thread_ = std::make_unique<GMThread>();
  if (thread_->start()) thread_->run(this, &AsynCallTracerManager::loop, nullptr);
}

AsynCallTracerManager::~AsynCallTracerManager() {
  // Cleared before the event is set: a loop woken earlier would still see true, reset the event
  // and run another check.
  running_.store(false, std::memory_order_release);
  pace_.set();
  thread_.reset();  // waits for the loop to end
  std::map<AsynCallTracer*, Registration> left;
  {
    GMAutoLock guard(lock_);
    left.swap(tracers_);
  }
  for (auto& [tracer, registration] : left) tracer->Release();
}

uint64_t AsynCallTracerManager::report_limit_ms(int threshold) {
  if (threshold <= 0) return MAX_REQ_TIME;
  // Widened first so a large threshold cannot overflow int. 500 gives 5000 ms; 1000000 gives
  // 10000000, over the cap, hence MAX_REQ_TIME.
  uint64_t limit = uint64_t(threshold) * 10;
  return limit > 9999999 ? MAX_REQ_TIME : limit;
}

void AsynCallTracerManager::reg_tracer(AsynCallTracer* tracer) {
  if (!tracer) return;
  // Taken before the insert: otherwise a check in between could see only the caller's reference,
  // take the tracer for finished and release it.
  tracer->AddRef();
  bool added;
  {
    GMAutoLock guard(lock_);
    added = tracers_.emplace(tracer, Registration{GMMonotonicMs(), false}).second;
  }
  if (!added) {
    tracer->Release();
    corekit::detail::write_error("AsynCallTracerManager;;reg_tracer->多次注册tracer");
  }
}

void AsynCallTracerManager::loop(void* self, void*) {
  auto* manager = static_cast<AsynCallTracerManager*>(self);
  while (manager->running_.load(std::memory_order_acquire)) manager->check_proc(nullptr);
}

void AsynCallTracerManager::check_proc(void*) {
  pace_.wait(int(kCheckPeriod.ms()));
  if (!running_.load(std::memory_order_acquire)) return;
  pace_.reset();

  std::vector<AsynCallTracer*> finished;
  std::vector<std::pair<AsynCallTracer*, uint64_t>> overdue;  // with a reference each
  const uint64_t now = GMMonotonicMs();
  {
    GMAutoLock guard(lock_);
    for (auto it = tracers_.begin(); it != tracers_.end();) {
      AsynCallTracer* tracer = it->first;
      // Tested before the limit, so a request that ended late but before this check is dropped
      // without a report.
      if (tracer->refCount() == 1) {  // only our reference is left
        finished.push_back(tracer);
        it = tracers_.erase(it);
        continue;
      }
      uint64_t elapsed = now - it->second.registered_at;
      if (!it->second.reported && elapsed >= report_limit_ms(tracer->threshold())) {
        it->second.reported = true;
        tracer->AddRef();
        overdue.emplace_back(tracer, elapsed);
      }
      ++it;
    }
  }
  for (auto& [tracer, elapsed] : overdue) {
    corekit::detail::write_error("%d ms 未完成调用", int(elapsed));
    // The stack text is built only when warning records are open; the error record is written
    // either way.
    if (corekit::detail::record_open(corekit::detail::RecordLevel::warning)) {
      std::string stack;
      tracer->get_stack(stack);
      corekit::detail::write_stack_warnings(stack);
    }
    tracer->Release();
  }
  for (AsynCallTracer* tracer : finished) tracer->Release();
}

namespace {

GMLock& manager_lock() {
  static GMLock* const lock = new GMLock;
  return *lock;
}
std::atomic<AsynCallTracerManager*> g_manager{nullptr};

}  // namespace

AsynCallTracerManager* GMSingleTon<AsynCallTracerManager>::GetInst() {
  AsynCallTracerManager* manager = g_manager.load(std::memory_order_acquire);
  if (manager) return manager;
  GMAutoLock guard(manager_lock());
  // Another thread may have made the manager while this one waited; the lock already orders this
  // load, so relaxed is enough.
  manager = g_manager.load(std::memory_order_relaxed);
  if (!manager) {
    manager = new (std::nothrow) AsynCallTracerManager;
    g_manager.store(manager, std::memory_order_release);
  }
  return manager;
}

AsynCallTracerManager* GMSingleTon<AsynCallTracerManager>::Obj() { return GetInst(); }

AsynCallTracerManager* GMSingleTon<AsynCallTracerManager>::inst() { return GetInst(); }

void GMSingleTon<AsynCallTracerManager>::DestroyInst() {
  // Held through the delete, so a GetInst that finds null meanwhile waits for the old manager's
  // end before making a new one.
  GMAutoLock guard(manager_lock());
  delete g_manager.exchange(nullptr, std::memory_order_acq_rel);
}
