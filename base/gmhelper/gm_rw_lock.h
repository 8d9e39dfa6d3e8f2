// GMRWLock: the reader-writer lock of the base helpers: many readers or one
// writer, a waiting writer keeps new readers out. Not re-entrant.
// Thread-safe.
//
// Two kinds behave alike: the slim kind (the platform's slim reader-writer
// lock, the default) and the semaphore kind (SemaphoreRWLock), kept as the
// fallback and selectable so that it stays tested.
#pragma once

#include <memory>

#include "base/gmhelper/semaphore_rw_lock.h"
#include "platform/rw_lock.h"

class GMRWLock {
 public:
  enum class Kind { slim, semaphore };

  explicit GMRWLock(Kind kind = Kind::slim);
  GMRWLock(const GMRWLock&) = delete;
  GMRWLock& operator=(const GMRWLock&) = delete;

  Kind kind() const { return fallback_ ? Kind::semaphore : Kind::slim; }

  void lockShared();
  void unlockShared();
  void lockExclusive();
  void unlockExclusive();

 private:
  std::unique_ptr<SemaphoreRWLock> fallback_;  // set for the semaphore kind
  std::unique_ptr<plat::SlimRWLock> srw_;      // set for the slim kind
};

// Scope guards: hold `lock` shared (GMReadGuard) or exclusively
// (GMWriteGuard) from construction to destruction. The lock must outlive
// the guard.
class GMReadGuard {
 public:
  explicit GMReadGuard(GMRWLock& lock) : lock_(lock) { lock_.lockShared(); }
  ~GMReadGuard() { lock_.unlockShared(); }
  GMReadGuard(const GMReadGuard&) = delete;
  GMReadGuard& operator=(const GMReadGuard&) = delete;

 private:
  GMRWLock& lock_;
};

class GMWriteGuard {
 public:
  explicit GMWriteGuard(GMRWLock& lock) : lock_(lock) { lock_.lockExclusive(); }
  ~GMWriteGuard() { lock_.unlockExclusive(); }
  GMWriteGuard(const GMWriteGuard&) = delete;
  GMWriteGuard& operator=(const GMWriteGuard&) = delete;

 private:
  GMRWLock& lock_;
};
