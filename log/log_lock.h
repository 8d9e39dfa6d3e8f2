// log_sink's own lock and its scope guard. The library links no other
// subsystem, so it keeps these beside its engine; they differ from the base
// helpers' GMLock in one way: a lock made with `use_critical_section` true
// is re-entrant (the owning thread may lock it again and must unlock it as
// often), as a critical section is; made with false it is the slim,
// non-re-entrant kind, and a thread that locks it twice deadlocks.
// Thread-safe; usable with std::lock_guard and std::unique_lock.
#pragma once

#include <pthread.h>

namespace log_sink {

class GMLock {
 public:
  explicit GMLock(bool use_critical_section = false) : reentrant_(use_critical_section) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, reentrant_ ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  // Must not be held.
  ~GMLock() { pthread_mutex_destroy(&mutex_); }
  GMLock(const GMLock&) = delete;
  GMLock& operator=(const GMLock&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  // True when the lock was taken without waiting.
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }

  bool isReentrant() const { return reentrant_; }

 private:
  const bool reentrant_;
  pthread_mutex_t mutex_;
};

// Holds `lock` from construction to destruction. A null lock is accepted:
// nothing is locked or released. The lock must outlive the guard.
class GMAutoLock {
 public:
  explicit GMAutoLock(GMLock* lock) : lock_(lock) {
    if (lock_) lock_->lock();
  }
  explicit GMAutoLock(GMLock& lock) : GMAutoLock(&lock) {}
  ~GMAutoLock() {
    if (lock_) lock_->unlock();
  }
  GMAutoLock(const GMAutoLock&) = delete;
  GMAutoLock& operator=(const GMAutoLock&) = delete;

 private:
  GMLock* lock_;
};

}  // namespace log_sink
