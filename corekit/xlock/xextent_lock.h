// XExtentLock: locks closed ranges [start, end] of 64-bit positions (byte
// extents of a file, say) without blocking the caller; only overlapping
// ranges exclude each other. A caller asks with an ExtentLockNotifier whose
// on_lock(start, end) is called once when its range is granted: at once on
// the asking thread when nothing held overlaps it, otherwise when the
// overlapping holder unlocks, on a thread of the lock thread pool
// (xlock_thread_pool.h), or on the unlocking thread when the pool is not
// running.
//
// A waiter queues behind the held range it overlaps. When that range is
// released its waiters are examined in arrival order: each one that
// overlaps nothing held (counting those just granted) is granted, the
// others queue behind the range they now overlap. A range with end below
// start is taken as the single position [start, start].
//
// lock blocks the calling thread until its range is granted; do not call
// it on a pool thread (the grant may need that thread). try_lock never waits and
// never queues.
//
// Thread-safety: any thread may call every operation; notifiers run
// without the lock's mutex held and may ask for or release ranges again. A
// notifier must live until its on_lock has been called. Destroying a lock
// that still has waiters is a caller error (their notifiers are never
// called; the queues are freed).
#pragma once

#include <cstdint>
#include <map>

#include "corekit/corekit_api.h"
#include "base/gmhelper/gm_lock.h"

class GMSysEvent;

class COREKIT_API ExtentLockNotifier {
 public:
  // Called once per grant with the range granted. The caller then holds
  // it until unlock(start, ...).
  virtual void on_lock(uint64_t start, uint64_t end) = 0;

 protected:
  ~ExtentLockNotifier() = default;
};

// The notifier of the blocking lock: signals its event when the range is
// granted. The event must outlive the notifier's use.
class COREKIT_API XExtentLockNT : public ExtentLockNotifier {
 public:
  explicit XExtentLockNT(GMSysEvent* event) : event_(event) {}
  void on_lock(uint64_t start, uint64_t end) override;

 private:
  GMSysEvent* event_;
};

class COREKIT_API XExtentLock {
 public:
  XExtentLock();
  ~XExtentLock();
  // A copy gets the source's held ranges and numbering but neither its
  // waiters (they belong to the lock they asked) nor its mutex. Copy only a
  // lock nobody else is using.
  XExtentLock(const XExtentLock& other);
  XExtentLock& operator=(const XExtentLock& other);

  // Grants [start, end] now (on_lock on this thread before returning) or
  // queues it behind an overlapping held range.
  void asyn_lock(uint64_t start, uint64_t end, ExtentLockNotifier* notifier);

  // Releases the held range that starts at `start` (`end` is not used) and
  // grants the waiters that no longer overlap anything. Nothing happens
  // when no held range starts there.
  void unlock(uint64_t start, uint64_t end);

  // Blocks until [start, end] is granted. Waits on an event of the xlock
  // event pool when one is to be had, otherwise on one of its own.
  void lock(uint64_t start, uint64_t end);

  // Takes [start, end] and returns true when nothing held overlaps it;
  // otherwise returns false and nothing is queued or changed.
  bool try_lock(uint64_t start, uint64_t end);

  struct WaitItem {
    uint64_t start;
    uint64_t end;
    ExtentLockNotifier* notifier;
  };
  // Waiters of one held range by arrival number; lives in an XMemPool block
  // from the range's first waiter to its release.
  using WaitItemMap = std::map<uint64_t, WaitItem>;
  class WaitTask;

 private:
  struct Held {
    uint64_t end;
    WaitItemMap* waiters;  // null until the first waiter
  };
  using HeldMap = std::map<uint64_t, Held>;

  // The held range that overlaps [start, end], or held_.end().
  HeldMap::iterator find_conflict(uint64_t start, uint64_t end);
  // Whether a held range overlaps [start, end]; on overlap `waiters` is its
  // waiter map, made when it had none.
  bool is_conflict(uint64_t start, uint64_t end, WaitItemMap*& waiters);

  HeldMap held_;  // guarded by lock_; held ranges never overlap
  mutable GMLock lock_;
  uint64_t seq_ = 0;  // guarded by lock_
};
