#include "corekit/task/task_dealer.h"

#include <tbb/cache_aligned_allocator.h>
#include <tbb/concurrent_queue.h>

#include <chrono>
#include <new>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

ITask::~ITask() = default;

void ExitTask::execute() { delete this; }

// The dealer state lives from start to the end of stop, and longer while a
// worker that stopped its own dealer is still leaving its loop: each
// worker holds a reference.
struct TaskDealer::State {
  tbb::concurrent_bounded_queue<ITask*, tbb::cache_aligned_allocator<ITask*>> queue;
  std::vector<std::thread> threads;  // guarded by lock
  unsigned thread_num = 0;           // guarded by lock
  std::atomic<bool> running{false};
  std::shared_timed_mutex lock;  // start and stop exclusive, add shared
  std::atomic<int> refs{1};      // the dealer's own, plus one per worker

  void release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

namespace {

void worker_loop(TaskDealer::State* state) {
  while (state->running.load(std::memory_order_acquire)) {
    ITask* task = nullptr;
    state->queue.pop(task);
    task->execute();
  }
  state->release();
}

}  // namespace

TaskDealer::TaskDealer() = default;

TaskDealer::TaskDealer(const TaskDealer& other) : state_(other.state_.load()) {}

TaskDealer& TaskDealer::operator=(const TaskDealer& other) {
  state_.store(other.state_.load());
  return *this;
}

bool TaskDealer::start(unsigned thread_num) {
  if (state_.load(std::memory_order_acquire)) return true;
  auto* state = new State;
  std::unique_lock<std::shared_timed_mutex> guard(state->lock);
  State* expected = nullptr;
  if (!state_.compare_exchange_strong(expected, state)) {
    guard.unlock();
    state->release();
    return true;  // another thread started it meanwhile
  }
  state->thread_num = thread_num == 0 ? 10 : thread_num;
  state->running.store(true, std::memory_order_release);
  for (unsigned i = 0; i < state->thread_num; ++i) {
    state->refs.fetch_add(1, std::memory_order_relaxed);
    try {
      state->threads.emplace_back(worker_loop, state);
    } catch (const std::system_error&) {
      state->refs.fetch_sub(1, std::memory_order_relaxed);  // skipped without a message
    }
  }
  return true;
}

bool TaskDealer::add(ITask* task) {
  State* state = state_.load(std::memory_order_acquire);
  if (!state) return false;
  // Fails before the lock once stop has begun: a task adding to its own
  // dealer must not wait for a stop that waits for that task's worker.
  // The timed wait covers the window between this test and stop clearing
  // the flag.
  for (;;) {
    if (!state->running.load(std::memory_order_acquire)) return false;
    if (state->lock.try_lock_shared_for(std::chrono::milliseconds(1))) break;
  }
  bool accepted = state->running.load(std::memory_order_acquire);
  if (accepted) {
    try {
      state->queue.push(task);
    } catch (const std::bad_alloc&) {
      accepted = false;  // the queue could not grow: the caller keeps the task
    }
  }
  state->lock.unlock_shared();
  return accepted;
}

void TaskDealer::stop() {
  State* state = state_.load(std::memory_order_acquire);
  if (!state) return;
  {
    std::unique_lock<std::shared_timed_mutex> guard(state->lock);
    if (state->running.load(std::memory_order_acquire)) {
      state->running.store(false, std::memory_order_release);
      for (unsigned i = 0; i < state->thread_num; ++i) state->queue.push(new ExitTask);
      const auto self = std::this_thread::get_id();
      for (auto& thread : state->threads) {
        if (thread.get_id() == self)
          thread.detach();  // a task stopping its own dealer
        else
          thread.join();
      }
      state->threads.clear();
      state->thread_num = 0;
      ITask* task = nullptr;
      while (state->queue.try_pop(task)) task->execute();
    }
  }
  State* expected = state;
  if (state_.compare_exchange_strong(expected, nullptr)) state->release();
}
