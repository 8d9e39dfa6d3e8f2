// LogMsgQueue: the unbounded first-in first-out queue between the threads
// that write records and the writer thread. Thread-safe; the lock is held
// only for one push, pop or count, so callers never wait for the writer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "log/log_record.h"

namespace log_sink {

class LogMsgQueue {
 public:
  LogMsgQueue() = default;
  LogMsgQueue(const LogMsgQueue&) = delete;
  LogMsgQueue& operator=(const LogMsgQueue&) = delete;

  void push(std::unique_ptr<LogMsg> msg);

  // The oldest message, or null when the queue is empty.
  std::unique_ptr<LogMsg> pop();

  // Waits until the queue holds a message or `timeout_ms` passed; true when
  // it holds one.
  bool wait(uint32_t timeout_ms);

  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::deque<std::unique_ptr<LogMsg>> messages_;  // guarded by mutex_
};

}  // namespace log_sink
