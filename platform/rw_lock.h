// The system's slim reader-writer lock: many readers or one writer, not
// re-entrant; a waiting writer keeps new readers out. Thread-safe.
#pragma once

#include <pthread.h>

namespace plat {

class SlimRWLock {
 public:
  SlimRWLock();
  ~SlimRWLock();
  SlimRWLock(const SlimRWLock&) = delete;
  SlimRWLock& operator=(const SlimRWLock&) = delete;

  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace plat
