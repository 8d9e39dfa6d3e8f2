// The gate that holds the feed's notices while the media framework and the
// annotation engine are being set up.
//
// A start sets the media up on a thread of its own while the feed logs into
// the cluster and loads the index. Whatever the feed delivers meanwhile
// that needs the media (stream starts and stops, layouts, frames, the end,
// a start failure) waits here: pass() returns true once the set-up
// succeeded, false at once when it failed (the notice is dropped: the
// start reports the set-up's failure itself, and the feed is stopped).
//
// Before the first start and after a set-up succeeded everything passes.
// Thread-safe; one private mutex. A waiter waits for finish(), which the
// set-up thread calls whatever happens, never for a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

class SetUpGate {
 public:
  // A set-up begins: from now on pass() waits for its outcome.
  void begin();
  // The set-up ended; wakes every waiter with its outcome.
  void finish(bool succeeded);
  // True when the notice may go on (set-up succeeded or none pending);
  // false when the set-up failed.
  bool pass();
  // Waits until `count` callers wait in pass() (tests: a notice is held);
  // false when that did not happen within `cap`.
  bool wait_for_waiters(size_t count, std::chrono::milliseconds cap);

 private:
  enum class State { kOpen, kPending, kFailed };
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::kOpen;  // guarded by mutex_
  size_t waiters_ = 0;          // guarded by mutex_
};
