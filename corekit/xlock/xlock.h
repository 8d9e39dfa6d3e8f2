// XLock: an exclusive lock that never blocks its caller. A caller asks with
// a notifier; the notifier's on_lock is called once when the lock is
// granted: at once on the asking thread when the lock is free, otherwise
// when the holder unlocks, on a thread of the lock thread pool
// (xlock_thread_pool.h), or on the unlocking thread when the pool is not
// running. Requests are granted in arrival order; the lock passes directly
// from the holder to the next waiter.
//
// Thread-safety: any thread may call asyn_lock and unlock; notifiers run
// without the lock's mutex held and may ask for or release locks again.
// The notifier must live until its on_lock has been called; the lock never
// deletes it. Destroying a lock that still has waiters is a caller error
// (their notifiers are never called).
#pragma once

#include <cstdint>
#include <deque>

#include "corekit/corekit_api.h"
#include "base/gmhelper/gm_lock.h"

class COREKIT_API XLock {
 public:
  class XLockNotifier {
   public:
    // Called once per grant with the `arg` given to asyn_lock. The caller
    // then holds the lock until it calls unlock.
    virtual void on_lock(uint64_t arg) = 0;

   protected:
    ~XLockNotifier() = default;
  };

  XLock();
  ~XLock();
  // A copy gets the source's state (held or free) but neither its waiters,
  // which belong to the lock they asked, nor its mutex: each object has its
  // own. Copy only a lock nobody else is using.
  XLock(const XLock& other);
  XLock& operator=(const XLock& other);

  // Grants now (on_lock on this thread before returning) or queues.
  void asyn_lock(XLockNotifier* notifier, uint64_t arg);

  // Passes the lock to the first waiter, or frees it when none waits.
  void unlock();

  class WaitTask;

 private:
  struct Waiter {
    uint64_t arg;
    XLockNotifier* notifier;
  };

  std::deque<Waiter> waiters_;  // guarded by lock_, arrival order
  bool locked_ = false;         // guarded by lock_
  mutable GMLock lock_;
};
