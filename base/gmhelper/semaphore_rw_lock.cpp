/*
 * Keeps holders and waiters as counts under a mutex and parks blocked threads on two semaphores.
 * The last unlock sets the state for the threads it wakes, so they return without taking the mutex
 * again.
 */
#include "base/gmhelper/semaphore_rw_lock.h"

void SemaphoreRWLock::lockExclusive() {
  {
    std::lock_guard guard(mutex_);
    if (state_ == 0) {
      state_ = -1;
      return;
    }
    ++waiting_writers_;
  }
  write_sem_.acquire();
}

void SemaphoreRWLock::lockShared() {
  {
    std::lock_guard guard(mutex_);
    if (waiting_writers_ == 0 && state_ >= 0) {
      ++state_;
      return;
    }
    ++waiting_readers_;
  }
  read_sem_.acquire();
}

void SemaphoreRWLock::unlock() {
  int32_t wake_readers = 0;
  bool wake_writer = false;
  {
    std::lock_guard guard(mutex_);
    // A positive state loses one reader; otherwise the writer's -1 rises to 0.
    if (state_ > 0)
      --state_;
    else
      ++state_;
    if (state_ == 0) {
      if (waiting_writers_ > 0) {
        state_ = -1;
        --waiting_writers_;
        wake_writer = true;
      } else if (waiting_readers_ > 0) {
        // All waiting readers enter together: with three waiting, state_ becomes 3 and three
        // permits are released.
        state_ = waiting_readers_;
        wake_readers = waiting_readers_;
        waiting_readers_ = 0;
      }
    }
  }
  if (wake_writer) write_sem_.release();
  if (wake_readers > 0) read_sem_.release(wake_readers);
}

SemaphoreRWLock::Counts SemaphoreRWLock::counts() {
  std::lock_guard guard(mutex_);
  return Counts{waiting_readers_, waiting_writers_, state_};
}
