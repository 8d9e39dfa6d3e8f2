// XKeyRWLock: an asynchronous lock per key text. A caller asks for a key
// with a notifier and a tag and never blocks: when the key is free the
// notifier runs at once on the asking thread (possibly before lock()
// returns); otherwise the request queues behind the holder and is granted,
// in arrival order, when the holder unlocks: on a thread of corekit's xlock
// thread pool, or on the unlocking thread when the pool does not run.
// A released key passes straight to its next waiter, so a newcomer never
// overtakes a queued request.
//
// The ZooKeeper session keeps one per session and serialises creation,
// deletion and renames of a path with it. Every request is exclusive (no
// caller in this system asks for shared use).
//
// An entry exists exactly while its key is held, so the map is empty when
// nothing is held. A holder must not ask again for a key it holds: the
// second request would wait for itself. Two keys are taken in ascending
// byte order of their texts by every caller that needs both.
//
// Thread-safety: lock and unlock may be called from any thread; no internal
// mutex is held while a notifier runs. The lock must outlive every request
// (destroying it with keys held is a caller error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "base/gmhelper/gm_lock.h"

class IXKeyRWLockNotifier {
 public:
  // Called exactly once per request, when the caller holds `key`. `waited`
  // is 1 when the entry was made for this request or the request waited,
  // 0 when a free entry was taken; `tag` is the request's.
  virtual void on_get_xkeylock(const std::string& key, int waited, uint64_t tag) = 0;

 protected:
  ~IXKeyRWLockNotifier() = default;
};

class XKeyRWLock {
 public:
  XKeyRWLock() = default;
  ~XKeyRWLock();
  XKeyRWLock(const XKeyRWLock&) = delete;
  XKeyRWLock& operator=(const XKeyRWLock&) = delete;

  // Asks for `key` exclusively; the grant comes through `notifier`, which
  // must live until it has been called.
  void lock(IXKeyRWLockNotifier* notifier, const std::string& key, uint64_t tag);

  // Gives `key` up; the holder calls it exactly once per grant. Unlocking a
  // key that is not held is ignored.
  void unlock(const std::string& key);

  // Keys held now (for tests and diagnostics).
  size_t heldKeys() const;

 private:
  struct Waiter {
    uint64_t tag;
    IXKeyRWLockNotifier* notifier;
  };
  struct Entry {
    std::deque<Waiter> waiters;  // arrival order
  };
  class WaitTask;

  mutable GMLock mutex_;
  std::map<std::string, Entry> entries_;  // guarded by mutex_; present while held
};
