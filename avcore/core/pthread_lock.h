// POSIX mutex and reader-writer lock owners with their scoped guards, used by
// the stream classes and device functions of AvCore. They add nothing to the
// locks but the reader-writer lock's preference for writers (the mutex is
// not recursive); results of the POSIX calls not examined. None can be copied; a guard lives on the stack of
// the function that takes the lock and releases it on every way out.
#pragma once

#include <pthread.h>

namespace avcore {

class PthreadMutex {
 public:
  PthreadMutex() { pthread_mutex_init(&mutex_, nullptr); }
  ~PthreadMutex() { pthread_mutex_destroy(&mutex_); }
  PthreadMutex(const PthreadMutex&) = delete;
  PthreadMutex& operator=(const PthreadMutex&) = delete;

  void Lock() { pthread_mutex_lock(&mutex_); }
  void Unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

class PthreadMutexGuard {
 public:
  explicit PthreadMutexGuard(PthreadMutex* mutex) : mutex_(mutex) { mutex_->Lock(); }
  ~PthreadMutexGuard() { mutex_->Unlock(); }
  PthreadMutexGuard(const PthreadMutexGuard&) = delete;
  PthreadMutexGuard& operator=(const PthreadMutexGuard&) = delete;

 private:
  PthreadMutex* mutex_;
};

// Many readers or one writer. A waiting writer goes ahead of readers that
// come after it, so readers taking the lock back to back cannot keep a
// writer out for as long as they run. Hence a thread must not take it
// twice (not even shared): a waiting writer would block the second
// acquisition.
class PthreadRWLock {
 public:
  PthreadRWLock() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
  }
  ~PthreadRWLock() { pthread_rwlock_destroy(&lock_); }
  PthreadRWLock(const PthreadRWLock&) = delete;
  PthreadRWLock& operator=(const PthreadRWLock&) = delete;

  void ReadLock() { pthread_rwlock_rdlock(&lock_); }
  void WriteLock() { pthread_rwlock_wrlock(&lock_); }
  void Unlock() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

class PthreadReadGuard {
 public:
  explicit PthreadReadGuard(PthreadRWLock* lock) : lock_(lock) { lock_->ReadLock(); }
  ~PthreadReadGuard() { lock_->Unlock(); }
  PthreadReadGuard(const PthreadReadGuard&) = delete;
  PthreadReadGuard& operator=(const PthreadReadGuard&) = delete;

 private:
  PthreadRWLock* lock_;
};

class PthreadWriteGuard {
 public:
  explicit PthreadWriteGuard(PthreadRWLock* lock) : lock_(lock) { lock_->WriteLock(); }
  ~PthreadWriteGuard() { lock_->Unlock(); }
  PthreadWriteGuard(const PthreadWriteGuard&) = delete;
  PthreadWriteGuard& operator=(const PthreadWriteGuard&) = delete;

 private:
  PthreadRWLock* lock_;
};

}  // namespace avcore
