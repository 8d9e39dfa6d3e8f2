// XRWLock: a reader-writer lock that never blocks its caller. A caller asks
// for shared (asyn_rlock) or exclusive (asyn_wlock) access with a notifier;
// on_lock(arg, exclusive) is called once when access is granted: at once on
// the asking thread when it can be, otherwise at a release, on a thread of
// the lock thread pool (xlock_thread_pool.h), or on the releasing thread
// when the pool is not running.
//
// Order: requests queue in arrival order. A reader joins the readers that
// hold the lock even while writers wait, until the first waiting writer
// has waited its `limit_ms` (checked when a reader releases); from then on
// new readers queue too, and the last reader's release grants the writer.
// A writer's release grants the next writer, or every reader at the head
// of the queue together. A grant that waited longer than 500 ms is logged
// ("XRWLock::unwlock wait task %d queue_time %lld").
//
// Thread-safety: any thread may call every operation; notifiers run
// without the lock's mutex held and may ask for or release locks again.
// A notifier must live until its on_lock has been called. Destroying a
// lock that still has waiters is a caller error.
#pragma once

#include <cstdint>
#include <list>

#include "corekit/corekit_api.h"
#include "base/gmhelper/gm_lock.h"

class COREKIT_API XRWLock {
 public:
  class XRWLockNotifier {
   public:
    // Called once per grant; `exclusive` tells a writer's grant from a
    // reader's. The caller then releases with unwlock or unrlock.
    virtual void on_lock(uint64_t arg, bool exclusive) = 0;

   protected:
    ~XRWLockNotifier() = default;
  };

  XRWLock();
  ~XRWLock();
  // A copy gets the source's state and reader count but neither its
  // waiters (they belong to the lock they asked) nor its mutex. Copy only
  // a lock nobody else is using.
  XRWLock(const XRWLock& other);
  XRWLock& operator=(const XRWLock& other);

  // Shared request: granted now (on this thread) or queued.
  void asyn_rlock(XRWLockNotifier* notifier, uint64_t arg);

  // Exclusive request: granted now when the lock is free, else queued.
  // `limit_ms`: how long this writer accepts to wait while new readers keep
  // joining the holders.
  void asyn_wlock(XRWLockNotifier* notifier, uint64_t arg, uint64_t limit_ms);

  // Releases one reader's share; the last reader grants the queue's head.
  // A release without a reader holding is ignored.
  void unrlock();

  // Releases the writer's hold and grants the queue's head. A release
  // without a writer holding is ignored.
  void unwlock();

  class WaitTask;

 private:
  enum State : int32_t {
    kFree = 0,
    kReaders = 1,
    kWriter = 2,
    kReadersWriterOverdue = 3,  // readers hold, the first writer waited too long
  };
  struct Waiter {
    uint64_t arg;
    uint64_t limit;  // writers only
    XRWLockNotifier* notifier;
    bool is_reader;
    uint64_t queued_at;  // monotonic ms
  };

  void overtime(uint64_t now);
  // Moves the queue's head (one writer, or the readers up to the first
  // writer) into the holders; the caller grants them after unlocking.
  std::list<Waiter> take_head();

  int32_t state_ = kFree;  // guarded by lock_
  mutable GMLock lock_;
  std::list<Waiter> waiters_;  // guarded by lock_, arrival order
  int64_t readers_ = 0;        // guarded by lock_
};
