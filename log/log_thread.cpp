#include "log/log_thread.h"

namespace log_sink {

LogThread::LogThread(std::function<void()> routine, const char* name) : routine_(std::move(routine)), name_(name) {}

LogThread::~LogThread() = default;  // GMThread waits for the routine

void LogThread::procedure(void* self, void*) {
  static_cast<LogThread*>(self)->routine_();
}

bool LogThread::start() {
  if (started_) return true;
  // Named before it is released, so whoever looks at the process once
  // start() returned sees the thread's name.
  if (!thread_.start(0, name_)) return false;
  thread_.run(this, &LogThread::procedure, nullptr);
  started_ = true;
  return true;
}

bool LogThread::stop(uint32_t ms) {
  if (!started_) return false;
  return thread_.join(ms);
}

}  // namespace log_sink
