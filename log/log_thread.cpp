#include "log/log_thread.h"

#include <algorithm>
#include <system_error>

#include "platform/thread.h"

namespace log_sink {

LogThread::LogThread(std::function<void()> routine, const char* name) : routine_(std::move(routine)), name_(name) {}

LogThread::~LogThread() {
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

bool LogThread::start() {
  if (started_) return true;
  try {
    thread_ = std::thread([this] {
      plat::set_current_thread_name(name_);
      ready_.set();
      routine_();
      ended_.set();
    });
  } catch (const std::system_error&) {
    return false;
  }
  ready_.wait(-1);
  started_ = true;
  return true;
}

bool LogThread::stop(uint32_t ms) {
  if (!started_) return false;
  if (thread_.get_id() == std::this_thread::get_id()) return true;
  int timeout = ms == UINT32_MAX ? -1 : static_cast<int>(std::min<uint32_t>(ms, INT32_MAX));
  if (ended_.wait(timeout) != plat::Event::WaitResult::signalled) return false;
  if (thread_.joinable()) thread_.join();
  return true;
}

}  // namespace log_sink
