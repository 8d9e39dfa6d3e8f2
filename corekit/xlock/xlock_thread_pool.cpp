#include "corekit/xlock/xlock_thread_pool.h"

#include <atomic>
#include <thread>

#include "base/gmhelper/gm_lock.h"
#include "corekit/task/task_dealer.h"
#include "corekit/xlock/grant.h"

namespace {

// The dealer frees its state at the end of stop, so an add from another
// thread must never overlap that end. `accepting` closes the door before the
// dealer stops and `adding` counts the adds still inside it; stop waits for
// them to leave. Adds never block, so the wait is short.
struct LockThreadPool {
  GMLock lock;             // start and stop
  TaskDealer dealer;       // started and stopped under lock
  int starts = 0;          // guarded by lock
  std::atomic<bool> accepting{false};
  std::atomic<int> adding{0};
};

// Made on first use and kept for the life of the process: grants may be
// handed during process exit.
LockThreadPool& pool() {
  static LockThreadPool* const instance = new LockThreadPool;
  return *instance;
}

}  // namespace

bool start_xlock_thread_pool(int thread_num) {
  LockThreadPool& p = pool();
  GMAutoLock guard(p.lock);
  if (!p.dealer.start(thread_num > 0 ? unsigned(thread_num) : 0u)) return false;
  ++p.starts;
  p.accepting.store(true, std::memory_order_seq_cst);
  return true;
}

void stop_xlock_thread_pool() {
  LockThreadPool& p = pool();
  GMAutoLock guard(p.lock);
  if (p.starts == 0) return;
  if (--p.starts > 0) return;
  p.accepting.store(false, std::memory_order_seq_cst);
  while (p.adding.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  p.dealer.stop();
}

bool add_xlock_task(ITask* task) {
  if (!task) return false;
  LockThreadPool& p = pool();
  p.adding.fetch_add(1, std::memory_order_seq_cst);
  bool accepted = p.accepting.load(std::memory_order_seq_cst) && p.dealer.add(task);
  p.adding.fetch_sub(1, std::memory_order_seq_cst);
  return accepted;
}

namespace corekit::detail {

void hand_grant(ITask* task) {
  if (!add_xlock_task(task)) task->execute();
}

}  // namespace corekit::detail
