// Ticker: one thread that runs a task, waits the delay the task returns,
// and runs it again, until stopped. stop() wakes the wait and joins; the
// task is never running after stop() returns. Not for calling stop() from
// the task itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

class Ticker {
 public:
  Ticker() = default;
  ~Ticker() { stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // `task` returns the delay before its next run in ms.
  void start(uint32_t first_delay_ms, std::function<uint32_t()> task) {
    stop();
    std::lock_guard hold(lock_);
    stopping_ = false;
    thread_ = std::thread([this, first_delay_ms, task = std::move(task)] {
      uint32_t delay = first_delay_ms;
      std::unique_lock hold(lock_);
      while (!changed_.wait_for(hold, std::chrono::milliseconds(delay), [this] { return stopping_; })) {
        hold.unlock();
        delay = task();
        hold.lock();
      }
    });
  }

  void stop() {
    std::thread thread;
    {
      std::lock_guard hold(lock_);
      stopping_ = true;
      changed_.notify_all();
      thread.swap(thread_);
    }
    if (thread.joinable()) thread.join();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool stopping_ = false;  // guarded by lock_
  std::thread thread_;     // guarded by lock_
};
