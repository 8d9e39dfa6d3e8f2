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
// Memory: a request takes what it will ever need when it asks (its place in
// the lock's tables and, when it must wait, its grant), so a request the
// lock cannot afford is refused at once (asyn_lock and lock return false,
// with an error record) and unlock never needs memory: it moves waiters
// between tables and loses none of them.
//
// lock blocks the calling thread until its range is granted; do not call
// it on a pool thread (the grant may need that thread). try_lock never waits and
// never queues.
//
// Thread-safety: any thread may call every operation; notifiers run
// without the lock's mutex held and may ask for or release ranges again. A
// notifier must live until its on_lock has been called. Destroying a lock
// that still has waiters is a caller error (their notifiers are never
// called; their grants are freed).
#pragma once

#include <cstdint>
#include <map>
#include <utility>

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
  // lock nobody else is using. A copy that cannot get the memory for the
  // ranges holds none (construction) or keeps what it held (assignment),
  // with an error record.
  XExtentLock(const XExtentLock& other);
  XExtentLock& operator=(const XExtentLock& other);

  // Grants [start, end] now (on_lock on this thread before returning) or
  // queues it behind an overlapping held range, and returns true. False
  // when the request cannot get its memory: nothing is held or queued and
  // the notifier is never called.
  bool asyn_lock(uint64_t start, uint64_t end, ExtentLockNotifier* notifier);

  // Releases the held range that starts at `start` (`end` is not used) and
  // grants the waiters that no longer overlap anything. Nothing happens
  // when no held range starts there.
  void unlock(uint64_t start, uint64_t end);

  // Blocks until [start, end] is granted and returns true. Waits on an
  // event of the xlock event pool when one is to be had, otherwise on one
  // of its own. False, at once, when asyn_lock refuses the request.
  bool lock(uint64_t start, uint64_t end);

  // Takes [start, end] and returns true when nothing held overlaps it;
  // otherwise (or without memory) returns false and nothing is queued or
  // changed.
  bool try_lock(uint64_t start, uint64_t end);

  struct WaitItem {
    uint64_t start;
    uint64_t end;
    ExtentLockNotifier* notifier;
  };
  class WaitTask;

 private:
  // One map node per request, from its asking to its release: a waiter
  // lies in waiting_ under {start of the held range it waits behind, its
  // arrival number}; when granted its node moves to held_ under {its start,
  // 0}. Moving a node allocates nothing.
  using Key = std::pair<uint64_t, uint64_t>;
  struct Entry {
    WaitItem item;
    WaitTask* grant;  // a waiter's grant, made when it queued; null once held
  };
  using EntryMap = std::map<Key, Entry>;

  // The held range that overlaps [start, end], or held_.end().
  EntryMap::iterator find_conflict(uint64_t start, uint64_t end);

  EntryMap held_;     // guarded by lock_; held ranges never overlap
  EntryMap waiting_;  // guarded by lock_
  mutable GMLock lock_;
  uint64_t seq_ = 0;  // guarded by lock_
};
