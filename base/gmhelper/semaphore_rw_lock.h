// SemaphoreRWLock: the reader-writer lock that GMRWLock falls back to, built
// from a counter lock and two semaphores. Thread-safe.
//
// Writers are preferred: while a writer waits, new readers wait behind it.
// Ownership passes directly to the threads woken by a release: they return
// from their wait already counted as holders. Because the lock counts holders
// and not threads, a hold may be released by another thread than the one
// that took it. Not re-entrant.
#pragma once

#include <cstdint>
#include <mutex>
#include <semaphore>

class SemaphoreRWLock {
 public:
  SemaphoreRWLock() = default;
  SemaphoreRWLock(const SemaphoreRWLock&) = delete;
  SemaphoreRWLock& operator=(const SemaphoreRWLock&) = delete;

  void lockShared();
  void lockExclusive();
  // Releases one hold of either kind.
  void unlock();

  // A consistent snapshot of the counts, for tests and diagnostics.
  struct Counts {
    int32_t waiting_readers;
    int32_t waiting_writers;
    int32_t state;  // 0 free, n > 0 held by n readers, -1 held by a writer
  };
  Counts counts();

 private:
  static constexpr std::ptrdiff_t kMaxWaiters = 2147483647;

  std::mutex mutex_;
  std::counting_semaphore<kMaxWaiters> read_sem_{0};
  std::counting_semaphore<kMaxWaiters> write_sem_{0};
  int32_t waiting_readers_ = 0;  // guarded by mutex_
  int32_t waiting_writers_ = 0;  // guarded by mutex_
  int32_t state_ = 0;            // guarded by mutex_
};
