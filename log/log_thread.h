// LogThread: a thread of the log writer whose routine is fixed at
// construction. start() returns once the thread runs; stop() waits for the
// routine to return (it does not ask it to: the routine watches its own
// state). Start and stop from one owner thread; the routine runs on its own.
#pragma once

#include <cstdint>
#include <functional>

#include "log/log_gm_thread.h"

namespace log_sink {

class LogThread {
 public:
  explicit LogThread(std::function<void()> routine, const char* name);
  // Waits for a started thread that has not been stopped (not when called
  // on the thread itself: the thread then ends on its own).
  ~LogThread();
  LogThread(const LogThread&) = delete;
  LogThread& operator=(const LogThread&) = delete;

  // Starts the thread; true when it runs (also when it ran already).
  bool start();

  // Waits up to `ms` (UINT32_MAX: without limit) for the routine to return:
  // true when it has, or when called on the thread itself; false when never
  // started or the time is used up.
  bool stop(uint32_t ms);

 private:
  static void procedure(void* self, void* unused);

  std::function<void()> routine_;
  const char* name_;
  GMThread thread_;
  bool started_ = false;
};

}  // namespace log_sink
