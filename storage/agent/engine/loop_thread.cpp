/*
 * Runs a procedure repeatedly on one thread, with a flag that ends the loop and an event that cuts
 * its waits short.
 */
#include "storage/agent/engine/loop_thread.h"

#include <system_error>

#include "storage/agent/engine/agent_threads.h"

bool LoopThread::start(std::function<void()> procedure) {
  if (thread_.joinable()) return true;
  // Set before the thread exists; otherwise the loop could find it false and end at once.
  running_.store(true, std::memory_order_release);
  try {
    thread_ = std::thread([this, procedure = std::move(procedure)] {
      const AgentThreadMark mark;
      while (running_.load(std::memory_order_acquire)) procedure();
    });
  } catch (const std::system_error&) {
    running_.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

void LoopThread::stop() {
  running_.store(false, std::memory_order_release);
  wake_.set();
  if (thread_.joinable()) thread_.join();
  // Reset only after the join, so a restarted loop does not find an old signal.
  wake_.reset();
}

void LoopThread::wait_period(uint32_t ms) {
  if (running_.load(std::memory_order_acquire)) wake_.wait(static_cast<int>(ms));
  wake_.reset();
}
