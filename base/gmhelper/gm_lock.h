// GMLock: the exclusive lock of the base helpers, and GMAutoLock, its scope
// guard. Thread-safe.
//
// GMLock is not re-entrant: a thread that locks a GMLock it already holds
// deadlocks. Every GMLock here is the slim form (a plain mutex); there is no
// second kind to fall back to.
#pragma once

#include <mutex>

class GMLock {
 public:
  GMLock() = default;
  GMLock(const GMLock&) = delete;
  GMLock& operator=(const GMLock&) = delete;

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds `lock` from construction to destruction. A null lock is accepted and
// nothing is locked. The lock must outlive the guard.
class GMAutoLock {
 public:
  explicit GMAutoLock(GMLock& lock) : lock_(&lock) { lock_->lock(); }
  explicit GMAutoLock(GMLock* lock) : lock_(lock) {
    if (lock_) lock_->lock();
  }
  ~GMAutoLock() {
    if (lock_) lock_->unlock();
  }
  GMAutoLock(const GMAutoLock&) = delete;
  GMAutoLock& operator=(const GMAutoLock&) = delete;

 private:
  GMLock* lock_;
};
