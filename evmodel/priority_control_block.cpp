#include "evmodel/priority_control_block.h"

#include <cstdio>

#include "evmodel/evmodel_log.h"

PriorityControlBlock::PriorityControlBlock() {
  for (GMSysEvent& event : events_) event.create(true);
}

void PriorityControlBlock::clear_waiter(int32_t priority) {
  waiters_.fetch_and(~(1u << priority), std::memory_order_acq_rel);
}

void PriorityControlBlock::set_waiter(int32_t priority) {
  waiters_.fetch_or(1u << priority, std::memory_order_acq_rel);
}

bool PriorityControlBlock::higher_queued(int32_t priority) const {
  for (int32_t i = 2; i > priority; --i)
    if (has_queued(i)) return true;
  return false;
}

bool PriorityControlBlock::took(int32_t priority) {
  queued_[priority].fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

bool PriorityControlBlock::req_excute(int32_t priority) {
  if (executor_.load(std::memory_order_acquire) == priority) return took(priority);
  int32_t expected = -1;
  if (!higher_queued(priority) && executor_.compare_exchange_strong(expected, priority, std::memory_order_acq_rel)) {
    clear_waiter(priority);
    return took(priority);
  }
  {
    GMAutoLock guard(lock_);
    expected = -1;
    // A higher priority with queued events gets the free core first: its
    // worker takes it without waiting and hands it on when it is done.
    if (!higher_queued(priority) && executor_.compare_exchange_strong(expected, priority, std::memory_order_acq_rel)) {
      clear_waiter(priority);
      return took(priority);
    }
    // A worker that would wait after the stop has signalled its event for
    // the last time must not sleep.
    if (stopping()) return false;
    set_waiter(priority);
  }
  const int result = events_[priority].wait(-1);
  if (stopping()) return false;
  if (result != 1) {
    std::printf("assert - wait return %d\n", result);
    EV_LOG(3, "PriorityControlBlock::req_excute", "logic error. wait return :%d. core %d self %d waitor %d excutor %d",
           result, core_index_, priority, int(waiters()), executor());
  }
  clear_waiter(priority);
  if (executor() != priority) {
    std::printf("assert - PriorityControlBlock::req_excute\n");
    EV_LOG(3, "PriorityControlBlock::req_excute", "logic error. core %d self %d waitor %d excutor %d", core_index_,
           priority, int(waiters()), executor());
  }
  return took(priority);
}

void PriorityControlBlock::let_higher(bool queue_empty, int32_t priority) {
  if (executor() != priority) {
    EV_LOG(3, "PriorityControlBlock::let_higher", "logic error. core %d self %d waitor %d excutor %d", core_index_,
           priority, int(waiters()), executor());
    std::printf("PriorityControlBlock::let_higher, error current excutor\n");
  }
  if (queue_empty) {
    GMAutoLock guard(lock_);
    const uint32_t waiting = waiters();
    for (int32_t i = 2; i >= 0; --i) {
      if ((waiting & (1u << i)) == 0) continue;
      if (i == priority) std::printf("assert 1- PriorityControlBlock::let_higher\n");
      // The waiter's bit stays set until it has woken; the executor is
      // already its priority, so nobody else can take the core meanwhile.
      executor_.store(i, std::memory_order_release);
      events_[i].set();
      return;
    }
    executor_.store(-1, std::memory_order_release);
    return;
  }
  const uint32_t waiting = waiters();
  for (int32_t i = 2; i > priority; --i) {
    if ((waiting & (1u << i)) == 0) continue;
    if (i == priority) std::printf("assert 3- PriorityControlBlock::let_higher\n");
    executor_.store(i, std::memory_order_release);
    events_[i].set();
    return;
  }
  if (higher_queued(priority)) {
    // Its worker is on its way: leave the core free for it. This worker
    // then waits in req_excute and is handed the core back.
    GMAutoLock guard(lock_);
    const uint32_t now_waiting = waiters();
    for (int32_t i = 2; i > priority; --i) {
      if ((now_waiting & (1u << i)) == 0) continue;
      executor_.store(i, std::memory_order_release);
      events_[i].set();
      return;
    }
    executor_.store(-1, std::memory_order_release);
  }
}

void PriorityControlBlock::set_stopping() {
  {
    GMAutoLock guard(lock_);
    stopping_.store(true, std::memory_order_release);
  }
  for (GMSysEvent& event : events_) event.set();
}
