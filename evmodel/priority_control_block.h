// PriorityControlBlock: the right to run events on one local event core,
// handed between the core's three workers (one per priority) so that at
// most one of them runs an event at a time and, between two events, the
// highest priority that waits goes first. A running event is never
// interrupted.
//
// Events count from the moment they are queued: a priority with queued
// events that its worker has not yet started counts as waiting, so a lower
// worker that wakes first cannot slip in ahead of them (a session's start
// event must run before a lower-priority message to the session).
//
// The executor (the priority holding the right, -1 for none) is taken by
// compare-and-swap in the common case; a worker that has to wait sets its
// waiter bit under the block's lock and sleeps on its own event, and the
// holder hands on under the same lock, so a worker about to sleep is always
// seen by the one handing the core on.
//
// Thread-safety: each priority is used by its one worker thread;
// set_stopping by the stopping thread; the readers from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/gmhelper/gm_lock.h"
#include "base/gmhelper/gm_sys_event.h"

class PriorityControlBlock {
 public:
  PriorityControlBlock();
  PriorityControlBlock(const PriorityControlBlock&) = delete;
  PriorityControlBlock& operator=(const PriorityControlBlock&) = delete;

  void set_core_index(int32_t index) { core_index_ = index; }

  // An event of `priority` was queued; it counts until its worker took the
  // core for it in req_excute.
  void note_queued(int32_t priority) { queued_[priority].fetch_add(1, std::memory_order_acq_rel); }
  // Whether the worker of `priority` has queued events it has not started.
  bool has_queued(int32_t priority) const { return queued_[priority].load(std::memory_order_acquire) > 0; }

  // Blocks until the worker of `priority` holds the core for its next
  // queued event (no higher priority has events queued). False once the
  // core is stopping and the worker would have to wait (or was woken by
  // the stop): it then holds nothing.
  bool req_excute(int32_t priority);

  // Called by the holder after each event. `queue_empty`: the worker has
  // nothing pending, so the core goes to the highest waiting priority of
  // any level (or to nobody). Otherwise it goes to a waiting priority above
  // `priority`; when a higher one has events queued but its worker does not
  // wait yet the core is left free for it; else the holder keeps it.
  void let_higher(bool queue_empty, int32_t priority);

  // Marks the core stopping and wakes every waiting worker.
  void set_stopping();

  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  int32_t executor() const { return executor_.load(std::memory_order_acquire); }
  uint32_t waiters() const { return waiters_.load(std::memory_order_acquire); }

 private:
  void clear_waiter(int32_t priority);
  void set_waiter(int32_t priority);
  bool higher_queued(int32_t priority) const;
  // The worker of `priority` holds the core for one of its queued events.
  bool took(int32_t priority);

  std::atomic<int32_t> executor_{-1};
  std::atomic<uint32_t> waiters_{0};  // bit p: the worker of p waits
  std::atomic<bool> stopping_{false};
  std::atomic<int32_t> queued_[3] = {0, 0, 0};  // queued, not yet started
  int32_t core_index_ = -1;           // for log texts
  GMSysEvent events_[3];              // auto-reset, one per priority
  GMLock lock_;                       // orders waiting against handing on
};
