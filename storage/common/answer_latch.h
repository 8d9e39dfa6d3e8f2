// AnswerLatch: the answer of one asynchronous call, waited for on another
// thread. The completion settles it once (storing what it was handed while
// the latch's lock is held); wait() blocks until then and returns the
// error. For synchronous wrappers, tools and tests: never wait on a thread
// that must deliver the answer. Header-only; thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>

class AnswerLatch {
 public:
  // Runs `fill` (which stores the answer's values) and records `error`
  // under the lock, then wakes the waiter.
  template <typename Fill>
  void settle(int error, Fill fill) {
    std::lock_guard lock(mutex_);
    fill();
    error_ = error;
    settled_ = true;
    done_.notify_all();
  }
  void settle(int error) {
    settle(error, [] {});
  }
  // Blocks until settled; the error. Values stored by `fill` are safe to
  // read afterwards.
  int wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return settled_; });
    return error_;
  }
  // Whether the answer has come (e.g. before the issuing call returned).
  bool settled() {
    std::lock_guard lock(mutex_);
    return settled_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool settled_ = false;  // guarded by mutex_
  int error_ = -1;        // guarded by mutex_
};
