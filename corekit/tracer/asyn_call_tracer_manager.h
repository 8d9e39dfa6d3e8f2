// AsynCallTracerManager: keeps registered call tracers and reports those
// whose request has not finished after a limit. Its own thread checks every
// 200 ms: a registered tracer that has run for its limit (threshold x 10
// ms, or MAX_REQ_TIME when the threshold is 0 or less or the product
// exceeds 9999999) is reported once, with the error record
// "%d ms 未完成调用" followed by its stack as warning records.
//
// Registration adds a reference to the tracer. A tracer whose only
// reference left is the manager's has finished: the next check drops it
// (its destructor then logs as usual). The caller must therefore hold its
// own counted reference while the request runs.
//
// The one instance is GMSingleTon<AsynCallTracerManager>::GetInst(), made
// on first use with its thread; DestroyInst stops the thread and releases
// every registered tracer.
//
// Thread-safety: reg_tracer from any thread. Destruction must not race
// with reg_tracer.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "corekit/corekit_api.h"
#include "base/gmhelper/gm_lock.h"
#include "base/gmhelper/gm_singleton.h"
#include "base/gmhelper/gm_sys_event.h"
#include "base/gmhelper/gm_thread.h"

class AsynCallTracer;

class COREKIT_API AsynCallTracerManager {
 public:
  static constexpr uint64_t MAX_REQ_TIME = 10000000;  // ms

  AsynCallTracerManager();
  ~AsynCallTracerManager();
  AsynCallTracerManager(const AsynCallTracerManager&) = delete;
  AsynCallTracerManager& operator=(const AsynCallTracerManager&) = delete;

  // Registers `tracer` (not null) and adds a reference to it. Registering a
  // tracer twice writes "AsynCallTracerManager;;reg_tracer->多次注册tracer"
  // and keeps the first registration.
  void reg_tracer(AsynCallTracer* tracer);

  // The time after which an unfinished request with `threshold` is
  // reported, in ms.
  static uint64_t report_limit_ms(int threshold);

 private:
  struct Registration {
    uint64_t registered_at;  // monotonic ms
    bool reported;
  };

  static void loop(void* self, void* unused);
  // One check cycle: waits for the pace, drops finished tracers, reports
  // overdue ones.
  void check_proc(void* unused);

  GMLock lock_;
  std::map<AsynCallTracer*, Registration> tracers_;  // guarded by lock_
  GMSysEvent pace_;                                  // manual reset; set to stop
  std::atomic<bool> running_{true};
  std::unique_ptr<GMThread> thread_;  // the check loop; null once stopped
};

// The one manager lives in corekit: every deliverable reaches it through
// these exported members, never through a copy of its own.
template <>
class COREKIT_API GMSingleTon<AsynCallTracerManager> {
 public:
  static AsynCallTracerManager* GetInst();
  static AsynCallTracerManager* Obj();
  static AsynCallTracerManager* inst();
  static void DestroyInst();
};
