/*
 * Runs the events of sessions on cores of three workers, one for each priority, and keeps the
 * tables that lead from a session id to its target. An event goes from LocalEventCPU::push_event
 * to the core picked by its id, into the queue of its priority, then through the worker's loop to
 * dispatch_local_event. Stopping refuses new events first, then ends the threads, terminates the
 * listed sessions and dispatches leftover events on the stopping thread.
 */
#include "evmodel/local_event_cpu.h"

#include <tbb/concurrent_queue.h>

#include <thread>

#include "corekit/thread/thread_index.h"
#include "evmodel/ev_model_cfg.h"
#include "evmodel/evmodel_log.h"

namespace {
// Each worker sets this as its loop begins and no other thread does, so LocalEventCPU::stop can
// recognise a call made from a core.
thread_local int32_t t_core_index = -1;
}

// One queue of a core and the thread that serves it.
class LocalEventCPUCore::QueueWoker {
 public:
  QueueWoker(LocalEventCPUCore& core, int32_t priority) : core_(core), priority_(priority) {}

  bool start(uint64_t affinity_mask) {
    // Set before the thread exists, since loop tests it first: a thread that saw false would end
    // at once.
    running_.store(true, std::memory_order_release);
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (...) {
      running_.store(false, std::memory_order_release);
      return false;
    }
    if (affinity_mask == 0 || !aio::pin_thread(thread_, affinity_mask))
      EV_LOG(2, "QueueWoker::start", "fail to bind thread affinity_mask=%d", int32_t(affinity_mask));
    return true;
  }

  void push(LocalEvent* event) {
    // The control block is told before the queue shows the event, so no worker can take an event
    // that was not announced.
    core_.control_.note_queued(priority_);
    queue_.push(event);
  }

  // Ends the loop and waits for the thread.
  void stop() {
    // Cleared before the wake-up event is queued: the worker sleeps in pop and, once woken, must
    // find the flag down to leave its loop.
    if (!running_.exchange(false, std::memory_order_acq_rel)) return;
    push(new StopEvModelEvent);
    if (!thread_.joinable()) return;
    if (on_own_thread())
      thread_.detach();
    else
      thread_.join();
  }

  // Takes what is left, without the thread, and dispatches it as it stands.
  void drain() {
    LocalEvent* event = nullptr;
    while (queue_.try_pop(event)) dispatch_local_event(event);
  }

  bool running() const { return running_.load(std::memory_order_acquire); }
  bool on_own_thread() const { return thread_.get_id() == std::this_thread::get_id(); }

 private:
  void loop() {
    t_core_index = core_.index_;
    PriorityControlBlock& control = core_.control_;
    while (running_.load(std::memory_order_acquire)) {
      LocalEvent* event = nullptr;
      queue_.pop(event);
      if (!control.req_excute(priority_)) {
        // The core is stopping and another worker may hold it: the event
        // goes back to be drained by the stopping thread once every worker
        // has ended, so no two events of the core ever run at once.
        push(event);
        break;
      }
      // The lookup waits until the event is taken, so a session listed after the event was queued
      // is still found. The event then holds its own reference when the local one goes.
      if (event->target() == nullptr) {
        GMEmbedSmartPtr<LocalEventTarget> session = core_.find_session(event->session_id());
        if (session) event->set_target(session.get());
      }
      dispatch_local_event(event);
      // Asked after the event has run, so that what its callback queued at this priority counts
      // too.
      control.let_higher(!control.has_queued(priority_), priority_);
    }
  }

  LocalEventCPUCore& core_;
  const int32_t priority_;
  tbb::concurrent_bounded_queue<LocalEvent*> queue_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

LocalEventCPUCore::LocalEventCPUCore() {
  for (int32_t priority = 0; priority < 3; ++priority)
    workers_[priority] = std::make_unique<QueueWoker>(*this, priority);
}

LocalEventCPUCore::~LocalEventCPUCore() {
  stop();
  // Events queued to a core that never started, or to a worker without a
  // thread, still belong to it.
  drain();
}

int32_t LocalEventCPUCore::current_core_index() { return t_core_index; }

bool LocalEventCPUCore::start(int32_t index, uint64_t affinity_mask) {
  if (started()) return true;
  index_ = index;
  control_.set_core_index(index);
  for (auto& worker : workers_)
    if (!worker->running()) worker->start(affinity_mask);
  started_.store(true, std::memory_order_release);
  return true;
}

bool LocalEventCPUCore::worker_running(int32_t priority) const {
  return priority >= 0 && priority < 3 && workers_[priority]->running();
}

AM_ECODE LocalEventCPUCore::push(LocalEvent* event) {
  if (!started()) return AM_NOT_STARTED;
  workers_[event->priority()]->push(event);
  return AM_SUCCESS;
}

bool LocalEventCPUCore::add_session(uint64_t session_id, LocalEventTarget* target) {
  std::lock_guard guard(sessions_lock_);
  return sessions_.emplace(session_id, GMEmbedSmartPtr<LocalEventTarget>(target)).second;
}

bool LocalEventCPUCore::remove_session(uint64_t session_id) {
  GMEmbedSmartPtr<LocalEventTarget> removed;  // released after the lock
  std::lock_guard guard(sessions_lock_);
  auto found = sessions_.find(session_id);
  if (found == sessions_.end()) return false;
  removed = std::move(found->second);
  sessions_.erase(found);
  return true;
}

GMEmbedSmartPtr<LocalEventTarget> LocalEventCPUCore::find_session(uint64_t session_id) {
  std::lock_guard guard(sessions_lock_);
  auto found = sessions_.find(session_id);
  return found == sessions_.end() ? GMEmbedSmartPtr<LocalEventTarget>() : found->second;
}

size_t LocalEventCPUCore::session_count() {
  std::lock_guard guard(sessions_lock_);
  return sessions_.size();
}

void LocalEventCPUCore::drain() {
  for (auto& worker : workers_) worker->drain();
}

void LocalEventCPUCore::stop() {
  if (!started_.exchange(false, std::memory_order_acq_rel)) return;
  // Told before any worker is stopped, so that req_excute can refuse a turn and the worker leaves
  // its loop, with its event back in the queue for drain.
  control_.set_stopping();
  for (auto& worker : workers_) worker->stop();

  // Terminating a listed session takes it out of the table; one that does
  // not is taken out here, so the walk always ends.
  for (;;) {
    uint64_t id = 0;
    GMEmbedSmartPtr<LocalEventTarget> session;
    {
      std::lock_guard guard(sessions_lock_);
      if (sessions_.empty()) break;
      id = sessions_.begin()->first;
      session = sessions_.begin()->second;
      if (!session) {
        EV_LOG(3, "LocalEventCPUCore::stop", "logical error, find null smart pointer in session map.");
        sessions_.erase(sessions_.begin());
        continue;
      }
    }
    // Called without sessions_lock_, because a listed target answers by calling remove_session,
    // which takes that same non-recursive mutex. The local reference keeps the target alive
    // meanwhile.
    session->terminate(SESSION_TERMINATE_MODEL_STOP, 0);
    std::lock_guard guard(sessions_lock_);
    auto found = sessions_.find(id);
    // The pointer is compared as well as the id, so a different target listed under this id in the
    // meantime stays for the next round, where it gets its own terminate.
    if (found != sessions_.end() && found->second.get() == session.get()) sessions_.erase(found);
  }

  drain();
  // Events run by drain may have listed sessions again. Swapping them out lets these references go
  // after the lock is released, so a destructor that reaches the table cannot deadlock.
  std::map<uint64_t, GMEmbedSmartPtr<LocalEventTarget>> left;
  {
    std::lock_guard guard(sessions_lock_);
    left.swap(sessions_);
  }
}

LocalEventCPU::LocalEventCPU() = default;

LocalEventCPU::~LocalEventCPU() { stop(); }

bool LocalEventCPU::start() { return start(EvModelCfg::instance()->local_event_threads); }

bool LocalEventCPU::start(const std::vector<aio::ThreadGroup>& threads) {
  std::unique_lock guard(cores_lock_);
  if (started()) return true;
  uint32_t total = 0;
  for (const aio::ThreadGroup& entry : threads) {
    EV_LOG(1, "LocalEventCPU::start", "local thread. count:%d mask:%s", int32_t(entry.count),
           affinity_mask_text(entry.affinity_mask).c_str());
    total += entry.count;
  }
  EV_LOG(1, "LocalEventCPU::start", "local thread total num:%d", int32_t(total));
  if (total == 0 || total > kMaxThreads) {
    EV_LOG(3, "LocalEventCPU::start", "illegal local cpu thead num:%d", int32_t(total));
    return false;
  }
  std::vector<uint64_t> indexes(total);
  get_unused_thread_index_range(indexes.data(), total);

  cores_.clear();
  cores_.reserve(total);
  // Two entries with counts 2 and 3 give cores 0 to 4, the first two with the first mask, and 15
  // workers in all.
  int32_t index = 0;
  for (const aio::ThreadGroup& entry : threads)
    for (uint32_t i = 0; i < entry.count; ++i) {
      cores_.push_back(std::make_unique<LocalEventCPUCore>());
      cores_.back()->start(index++, entry.affinity_mask);
    }
  core_count_.store(total, std::memory_order_release);
  started_.store(true, std::memory_order_release);
  return true;
}

void LocalEventCPU::stop() {
  if (LocalEventCPUCore::current_core_index() >= 0) {
    // A core cannot wait for its own worker to end.
    EV_LOG(3, "LocalEventCPU::stop", "refused on the thread of local core %d",
           LocalEventCPUCore::current_core_index());
    return;
  }
  {
    // From here on nothing is queued: a push either finished before this
    // lock was taken or sees the cores stopped.
    std::unique_lock guard(cores_lock_);
    if (!started_.exchange(false, std::memory_order_acq_rel)) return;
  }
  // Walked without cores_lock_: terminated sessions and drained events may call remove_session or
  // push_event on this thread, which would block on a lock it held exclusively. The vector stays
  // unchanged because only start and stop alter it, and the owner calls those one at a time.
  for (auto& core : cores_) core->stop();
  std::unique_lock guard(cores_lock_);
  core_count_.store(0, std::memory_order_release);
  cores_.clear();
}

AM_ECODE LocalEventCPU::push_event(LocalEvent* event) {
  if (event == nullptr) return AM_BAD_PARAMETER;
  std::shared_lock guard(cores_lock_);
  if (!started() || cores_.empty()) return AM_NOT_STARTED;
  // The core count is fixed while the cores run, so an id keeps its core: with 4 cores, id 10 goes
  // to core 2.
  return cores_[event->session_id() % cores_.size()]->push(event);
}

AM_ECODE LocalEventCPU::add_session(uint64_t session_id, LocalEventTarget* target) {
  std::shared_lock guard(cores_lock_);
  if (cores_.empty()) return AM_NOT_STARTED;
  return cores_[session_id % cores_.size()]->add_session(session_id, target) ? AM_SUCCESS : AM_SESSION_EXIST;
}

bool LocalEventCPU::remove_session(uint64_t session_id) {
  std::shared_lock guard(cores_lock_);
  // Tests for cores, not for started(), so that sessions can still leave their table while stop is
  // under way.
  if (cores_.empty()) return false;
  return cores_[session_id % cores_.size()]->remove_session(session_id);
}

GMEmbedSmartPtr<LocalEventTarget> LocalEventCPU::find_session(uint64_t session_id) {
  std::shared_lock guard(cores_lock_);
  if (cores_.empty()) return {};
  return cores_[session_id % cores_.size()]->find_session(session_id);
}

LocalEventCPUCore* LocalEventCPU::core_of(uint64_t session_id) {
  std::shared_lock guard(cores_lock_);
  if (cores_.empty()) return nullptr;
  return cores_[session_id % cores_.size()].get();
}
