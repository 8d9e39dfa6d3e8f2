// POSIX mutex and reader-writer lock owners with their scoped guards, used by
// the stream classes and device functions of AvCore. They add nothing to the
// locks but one attribute: the reader-writer lock lets a waiting writer in
// before readers that come after it. The mutex has default attributes (it is
// not recursive); results of the POSIX calls are not examined. None can be
// copied; a guard lives on the stack of the function that takes the lock and
// releases it on every way out.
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

// Many readers or one writer. A writer that waits keeps readers that arrive
// after it out: with the default kind, which lets every new reader in while
// a reader holds the lock, threads that call in shared mode one after the
// other (frame pushes, control calls) could hold a registry list without a
// gap for as long as they ran, and a stream's creation or deletion waited
// all that time. So a thread must not take it twice (not even shared): a
// writer waiting in between blocks the second acquisition.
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
  // Takes the lock shared if that needs no wait: false while a writer holds
  // it or waits for it.
  bool TryReadLock() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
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
