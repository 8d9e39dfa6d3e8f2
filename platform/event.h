// An event that threads wait on, signalled by another thread: the
// auto-reset kind releases one waiter and resets itself, the manual-reset
// kind stays signalled until reset. Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>

namespace plat {

class Event {
 public:
  enum class Reset { automatic, manual };
  enum class WaitResult { signalled, timed_out };

  explicit Event(Reset reset, bool initially_signalled = false);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void reset();

  // Waits until signalled or `timeout_ms` passed; a negative time-out waits
  // for ever and 0 only tests. An auto-reset event is reset by the wait that
  // sees it signalled.
  WaitResult wait(int timeout_ms);

 private:
  const Reset reset_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_;  // guarded by mutex_
};

}  // namespace plat
