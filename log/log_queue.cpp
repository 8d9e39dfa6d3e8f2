/*
 * Producers append under the mutex and signal one waiter; a consumer calls wait, then pop, which
 * blocks for no message and gives null on an empty queue.
 */
#include "log/log_queue.h"

#include <chrono>

namespace log_sink {

void LogMsgQueue::push(std::unique_ptr<LogMsg> msg) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    messages_.push_back(std::move(msg));
  }
  // Signalled after the lock is released, so the woken thread need not block on mutex_ again.
  not_empty_.notify_one();
}

std::unique_ptr<LogMsg> LogMsgQueue::pop() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (messages_.empty()) return nullptr;
  std::unique_ptr<LogMsg> msg = std::move(messages_.front());
  messages_.pop_front();
  return msg;
}

bool LogMsgQueue::wait(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> hold(mutex_);
  return not_empty_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return !messages_.empty(); });
}

std::size_t LogMsgQueue::size() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return messages_.size();
}

}  // namespace log_sink
