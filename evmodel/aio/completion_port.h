// aio::CompletionPort: the bottom of the message model's asynchronous I/O
// layer. It runs worker threads on one platform proactor (one lane and one
// worker per thread, see platform/proactor.h), binds sockets under a 64-bit
// completion-port id (CPID), lends the per-handle record out by CPID, and
// hands every finished operation to the operator that issued it
// (ICompletionPortOperator, aio_records.h). It knows nothing of TCP or UDP:
// the TCP and UDP ports each own one.
//
// CPIDs come from a per-port counter starting at 1 (0 is skipped on wrap
// and means "no handle"). A handle belongs to lane CPID % thread count, so
// every completion of one socket reaches one worker, in order.
//
// Pending count: operators call add_pending() before they issue an
// operation; the worker calls sub_pending() once the operator has handled
// its completion (tasks: once the task ran). stop() waits for the count to
// reach 0, so every issued operation and every posted task is answered
// before the workers end.
//
// Threads. start() and stop() are the owner's and exclude every other
// call. Between them bind, unbind, unbind_close, borrow, post_task,
// postExitMsg and the pending count may be used from any thread, workers
// included. stop() must not run on a worker while operations are pending.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/gmhelper/gm_embed_smart_ptr.h"
#include "base/gmhelper/gm_rw_lock.h"
#include "base/gmhelper/x_container_pool.h"
#include "evmodel/aio/aio_records.h"
#include "evmodel/aio/thread_group.h"
#include "platform/proactor.h"

namespace aio {

class CompletionPort {
 public:
  CompletionPort();
  // Stops the port if it still runs.
  virtual ~CompletionPort();
  CompletionPort(const CompletionPort&) = delete;
  CompletionPort& operator=(const CompletionPort&) = delete;

  // Starts one worker per thread of the groups, pinned to its group's
  // affinity mask (mask 0: not pinned). Groups adding up to 0 threads start
  // 2 * processors + 2 unpinned workers instead. `concurrency` is accepted
  // and has no effect (each lane has exactly one worker). A worker takes up
  // to `batch` completions per wait (clamped to 1..32). True when started or
  // already started; false leaves the port stopped with no threads.
  virtual bool start(const ThreadGroup* groups, uint32_t group_count, uint32_t concurrency, uint32_t batch);
  // The same with `thread_count` unpinned workers (0: 2 * processors + 2).
  virtual bool start(uint32_t thread_count, uint32_t concurrency, uint32_t batch);
  // Closes every handle still bound (operations in flight on them, connects
  // and accepts included, are answered with ECANCELED; from here until it
  // returns, bind refuses), waits until the pending count is 0, ends the
  // workers, drops the records and releases the proactor. Logs and returns
  // when not started.
  virtual void stop();

  bool is_started() const { return started_.load(std::memory_order_acquire); }
  uint32_t thread_count() const { return static_cast<uint32_t>(workers_.size()); }

  // Binds `handle` under a new CPID: the port owns the socket from now on
  // (unbind_close closes it), the record gets handle, CPID and proactor
  // handle, and one reference held by the port. False when not started,
  // while stop runs, or when the proactor refuses the socket: the record's
  // CPID is then 0 and the socket still the caller's.
  bool bind(int handle, BasePerHandle* record);
  // Removes the CPID, closes its socket (operations in flight on it are
  // answered with ECANCELED) and drops the port's reference. CPID 0: nothing.
  void unbind_close(uint64_t cpid);
  // Removes the CPID and drops the port's reference without closing the
  // socket: whoever holds the record closes it with close_handle.
  void unbind(uint64_t cpid);
  // Closes the record's socket through the proactor (see unbind_close).
  void close_handle(BasePerHandle& record);
  // The record with one more reference for the caller, or null (logged).
  GMEmbedSmartPtr<BasePerHandle> borrow(uint64_t cpid);

  // Posts an exit message to every worker; each ends after what is queued
  // before it. stop() does this itself.
  void postExitMsg();
  // Runs task->run() later on a worker: on the lane of `cpid` when given
  // (so a notice about a socket is ordered with its completions), else on
  // a lane chosen by the task's address. Counted in the pending count.
  // When the port is not started the task cannot wait for a worker: it is
  // run at once on the calling thread (logged), so it still answers once.
  void post_task(CustomizedTask* task, uint64_t cpid = 0);

  void add_pending() { pending_.fetch_add(1, std::memory_order_acq_rel); }
  void sub_pending();
  int32_t pending() const { return pending_.load(std::memory_order_acquire); }

  // The proactor operators issue on; null while stopped.
  plat::Proactor* proactor() const { return proactor_.get(); }

 private:
  struct LowByte {
    uint64_t operator()(uint64_t cpid) const { return cpid & 0xFF; }
  };
  using BindedHadlesGroup = XContainerPool<uint64_t, BasePerHandle*, GMRWLock, 256, LowByte>;

  bool start_workers(const ThreadGroup* groups, uint32_t group_count, uint32_t batch, const char* function);
  void work(unsigned lane, uint64_t thread_index);
  void remove(uint64_t cpid, bool close, const char* function);
  void close_bound_handles();
  void close_all_bound();
  uint64_t next_cpid();

  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};  // stop() runs: bind refuses
  std::unique_ptr<plat::Proactor> proactor_;
  BindedHadlesGroup handles_;
  std::atomic<int32_t> pending_{0};
  std::mutex idle_mutex_;
  std::condition_variable idle_;  // pending_ reached 0; waited on with idle_mutex_
  std::vector<std::thread> workers_;
  std::atomic<uint64_t> cpid_counter_{0};
  uint32_t batch_ = 1;
};

// post_task on `port`; without a port the task runs at once on the calling
// thread, so it still answers once.
void post_or_run(CompletionPort* port, CustomizedTask* task, uint64_t cpid);

}  // namespace aio
