// Local event cores: where sessions run. LocalEventCPU owns the cores; a
// session belongs to core (session id % core count), and every event for it
// is queued there (push_event). A core runs one event at a time, so the
// callbacks of a session never run concurrently.
//
// A core (LocalEventCPUCore) has three queues, one per priority, each
// served by its own worker thread (QueueWoker). The workers hand the right
// to run between them through the core's PriorityControlBlock: between two
// events the highest waiting priority goes first; a worker that still has
// events keeps the core while no higher priority waits. Every worker of a
// core is bound to the processors of its "thread" entry in "evmodel.xml".
//
// Each core keeps a session table (session id -> counted target) of its
// listed, started sessions; an event queued without a target is given the
// table's session of its id when a worker takes it, and dropped when there
// is none. The table has a lock of its own, so a session may leave it from
// any thread.
//
// Stop (LocalEventCPU::stop, or the destructor): queuing is refused from
// the moment stop begins; each core then ends its workers, terminates every
// session still in its table with reason 3 (SESSION_TERMINATE_MODEL_STOP),
// and drains its queues on the stopping thread: events without a target are
// destroyed, the others run, are held or are dropped by their target's
// state (dispatch_local_event).
//
// Thread-safety: push_event, add_session, remove_session and find_session
// from any thread, core threads included. start and stop by the owner, one
// at a time; stop called on a core thread is refused (logged), since it
// would wait for itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/gmhelper/gm_embed_smart_ptr.h"
#include "evmodel/aio/thread_group.h"
#include "evmodel/include/am_types.h"
#include "evmodel/local_event.h"
#include "evmodel/priority_control_block.h"

class LocalEventCPUCore {
 public:
  LocalEventCPUCore();
  ~LocalEventCPUCore();  // stops the core if it still runs
  LocalEventCPUCore(const LocalEventCPUCore&) = delete;
  LocalEventCPUCore& operator=(const LocalEventCPUCore&) = delete;

  // Starts the three workers, bound to `affinity_mask` (0, or a mask the
  // system refuses, logs a warning and leaves them unbound). A worker whose
  // thread cannot be made stays without one; its events wait for the stop.
  // Always true.
  bool start(int32_t index, uint64_t affinity_mask);
  // See the file comment. Nothing when not started.
  void stop();

  // Queues `event` on the worker of its priority: AM_SUCCESS (the core owns
  // it), or AM_NOT_STARTED (the caller keeps it).
  AM_ECODE push(LocalEvent* event);

  // The session table. add: false when the id is there already.
  bool add_session(uint64_t session_id, LocalEventTarget* target);
  bool remove_session(uint64_t session_id);
  GMEmbedSmartPtr<LocalEventTarget> find_session(uint64_t session_id);
  size_t session_count();

  bool started() const { return started_.load(std::memory_order_acquire); }
  int32_t index() const { return index_; }
  const PriorityControlBlock& control() const { return control_; }
  // Whether the worker of `priority` still runs its loop.
  bool worker_running(int32_t priority) const;

  // The index of the core whose worker calls this, -1 on any other thread.
  static int32_t current_core_index();

 private:
  class QueueWoker;

  void drain();

  PriorityControlBlock control_;
  std::unique_ptr<QueueWoker> workers_[3];
  std::mutex sessions_lock_;
  std::map<uint64_t, GMEmbedSmartPtr<LocalEventTarget>> sessions_;  // guarded by sessions_lock_
  std::atomic<bool> started_{false};
  int32_t index_ = -1;
};

class LocalEventCPU {
 public:
  static constexpr uint32_t kMaxThreads = 1000;

  LocalEventCPU();
  ~LocalEventCPU();  // stops the cores if they still run
  LocalEventCPU(const LocalEventCPU&) = delete;
  LocalEventCPU& operator=(const LocalEventCPU&) = delete;

  // Creates and starts the cores of the local event threads of
  // "evmodel.xml" (EvModelCfg). True also when started already.
  bool start();
  // The same from a list of entries {affinity mask, count}: each entry
  // contributes `count` cores (three threads each), numbered in list order.
  // False, starting nothing, when the counts add up to 0 or above 1000.
  bool start(const std::vector<aio::ThreadGroup>& threads);
  // Stops every core in index order and frees them. Nothing when stopped.
  void stop();

  // Queues `event` on the core of its session id: AM_SUCCESS (the core owns
  // it), AM_NOT_STARTED when the cores do not run (the caller keeps it), or
  // AM_BAD_PARAMETER for a null event.
  AM_ECODE push_event(LocalEvent* event);

  // The session table of the id's core: AM_SUCCESS, AM_SESSION_EXIST when
  // the id is listed already, AM_NOT_STARTED when there are no cores.
  AM_ECODE add_session(uint64_t session_id, LocalEventTarget* target);
  // False when the id is not listed (or there are no cores).
  bool remove_session(uint64_t session_id);
  GMEmbedSmartPtr<LocalEventTarget> find_session(uint64_t session_id);

  bool started() const { return started_.load(std::memory_order_acquire); }
  uint32_t core_count() const { return core_count_.load(std::memory_order_acquire); }
  // The core of a session id (tests and logs); null when there are none.
  LocalEventCPUCore* core_of(uint64_t session_id);

 private:
  // Shared by every call that reaches a core; exclusive only to change
  // started_ and to install or free the cores, never while a core stops.
  std::shared_mutex cores_lock_;
  std::vector<std::unique_ptr<LocalEventCPUCore>> cores_;  // guarded by cores_lock_
  std::atomic<uint32_t> core_count_{0};
  std::atomic<bool> started_{false};
};
