/*
 * Runs one worker per proactor lane and routes what each wait returns: a task runs itself, an I/O
 * completion goes to the operator named in its record, and an exit ends the worker. bind files a
 * record in a bucketed map under a fresh CPID, and borrow and remove find it there under the
 * bucket's lock. pending_ ties the workers to stop, which refuses new binds, closes the bound
 * handles, waits for the count to reach 0, and only then ends the workers and releases the
 * proactor.
 */
#include "evmodel/aio/completion_port.h"

#include <algorithm>
#include <span>
#include <system_error>

#include "corekit/thread/thread_index.h"
#include "evmodel/aio/aio_log.h"

namespace aio {

namespace {
// Sizes the array on each worker's stack and caps batch_, so the span given to wait cannot exceed
// the array.
constexpr uint32_t kMaxBatch = 32;
}

CompletionPort::CompletionPort() = default;

// In a destructor this virtual call reaches CompletionPort::stop, not an override in a subclass,
// whose part is already destroyed.
CompletionPort::~CompletionPort() {
  if (is_started()) stop();
}

bool CompletionPort::start(const ThreadGroup* groups, uint32_t group_count, uint32_t, uint32_t batch) {
  if (is_started()) {
    AIO_LOG(3, "aio::CompletionPort::start", "The completion port has been started.Don't start repeatedly.");
    return true;
  }
  return start_workers(groups, group_count, batch, "aio::CompletionPort::start");
}

bool CompletionPort::start(uint32_t thread_count, uint32_t, uint32_t batch) {
  if (is_started()) {
    AIO_LOG(3, "aio::CompletionPort::start", "The completion port has been started.Don't start repeatedly.");
    return true;
  }
  ThreadGroup group{0, thread_count};
  return start_workers(&group, 1, batch, "aio::CompletionPort::start");
}

bool CompletionPort::start_workers(const ThreadGroup* groups, uint32_t group_count, uint32_t batch,
                                   const char* function) {
  batch_ = std::clamp<uint32_t>(batch, 1, kMaxBatch);
  uint32_t total = total_threads(groups, group_count);
  // Declared outside the if because groups may point at it until the loop below ends. With 4
  // processors it asks for 10 workers.
  ThreadGroup fallback{0, 2 * processor_count() + 2};
  if (total == 0) {
    groups = &fallback;
    group_count = 1;
    total = fallback.count;
  }
  plat::Error error;
  proactor_ = plat::Proactor::create(total, error);
  if (!proactor_) {
    AIO_LOG(3, function, "Fail to CreateIoCompletionPort %d", error.code);
    return false;
  }
  std::vector<uint64_t> indexes(total);
  get_unused_thread_index_range(indexes.data(), total);

  started_.store(true, std::memory_order_release);
  bool all_started = true;
  unsigned number = 0;
  for (uint32_t g = 0; all_started && g < group_count; ++g) {
    for (uint32_t i = 0; i < groups[g].count; ++i, ++number) {
      try {
        uint64_t index = indexes[number];
        workers_.emplace_back([this, number, index] { work(number, index); });
      } catch (const std::system_error& e) {
        AIO_LOG(3, function, "Fail to create work thread %u: %s", number, e.what());
        all_started = false;
        break;
      }
      // The thread is already running and stored in workers_ here, so a failed pinning leaves it
      // to the cleanup below to join.
      if (!pin_thread(workers_.back(), groups[g].affinity_mask)) {
        AIO_LOG(3, function, "Fail to set the affinity 0x%llx of work thread %u",
                static_cast<unsigned long long>(groups[g].affinity_mask), number);
        all_started = false;
        break;
      }
    }
  }
  if (all_started) {
    AIO_LOG(0, function, "Start completion port successfully.%d work threads have been started.",
            static_cast<int>(total));
    return true;
  }
  // Undoes a partial start. Every lane gets an exit, even one whose worker was never created, and
  // the proactor is released only after the joins because the workers wait on it.
  started_.store(false, std::memory_order_release);
  postExitMsg();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
  proactor_.reset();
  return false;
}

void CompletionPort::stop() {
  if (!is_started()) {
    AIO_LOG(3, "aio::CompletionPort::stop", "The completion port hasn't been started, ignore the stop cmd.");
    return;
  }
  // Every bound handle is closed before the wait: an operation that would
  // never end by itself (a connect to an address that does not answer, an
  // accept) is answered with ECANCELED, so the wait is bounded. From here
  // on bind refuses, so a connection accepted meanwhile is closed by its
  // acceptor instead of being bound.
  stopping_.store(true, std::memory_order_release);
  close_bound_handles();
  {
    // sub_pending notifies under the same mutex, so the count cannot reach 0 unnoticed between
    // this check and the sleep.
    std::unique_lock lock(idle_mutex_);
    idle_.wait(lock, [this] { return pending_.load(std::memory_order_acquire) == 0; });
  }
  started_.store(false, std::memory_order_release);
  postExitMsg();
  for (std::thread& worker : workers_) {
    if (worker.get_id() == std::this_thread::get_id())
      worker.detach();
    else
      worker.join();
  }
  workers_.clear();
  // The earlier sweep closed the handles but left the records in the map. Their references are
  // dropped here, before the proactor goes, because close_handle still uses it.
  close_all_bound();
  proactor_.reset();
  stopping_.store(false, std::memory_order_release);
  AIO_LOG(0, "aio::CompletionPort::stop", "Stop completion port successfully.");
}

void CompletionPort::work(unsigned lane, uint64_t thread_index) {
  change_current_thread_index(thread_index);
  plat::Completion batch[kMaxBatch];
  for (;;) {
    size_t count = proactor_->wait(lane, std::span<plat::Completion>(batch, batch_), -1);
    if (count > 2) AIO_LOG(0, "aio::CompletionPort::wrokProcEx", "Get %d task", static_cast<int>(count));
    for (size_t i = 0; i < count; ++i) {
      plat::Completion& completion = batch[i];
      switch (completion.kind) {
        // postExitMsg gives each lane its own exit, so this worker just returns and leaves the
        // rest of its batch. stop posts the exit after pending_ has reached 0, so no counted work
        // is behind it.
        case plat::Completion::Kind::exit:
          AIO_LOG(1, "aio::CompletionPort::wrokProc", "Receive the exit msg,and send the msg to next wrok thread.");
          return;
        case plat::Completion::Kind::task:
          // value carries the task pointer that post_task put there. run deletes the task, and the
          // count drops only afterwards, so stop also waits for the notice to finish.
          reinterpret_cast<CustomizedTask*>(completion.value)->run();
          sub_pending();
          break;
        case plat::Completion::Kind::io: {
          // The operator may free the record: nothing touches it afterwards.
          auto* pio = static_cast<PerIO*>(completion.op);
          pio->m_bytes = static_cast<uint32_t>(completion.value);
          // per_handle stays valid even if the CPID was unbound meanwhile, because the PerIO holds
          // its own reference.
          pio->owner->on_operator_complete(completion.error == 0, pio->per_handle, pio);
          sub_pending();
          break;
        }
      }
    }
  }
}

void CompletionPort::sub_pending() {
  // fetch_sub returns the old value, so 1 means the count has just become 0.
  if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::lock_guard lock(idle_mutex_);
    idle_.notify_all();
  }
}

void CompletionPort::postExitMsg() {
  if (!proactor_) return;
  for (unsigned lane = 0; lane < proactor_->lane_count(); ++lane) proactor_->post_exit(lane);
}

// When the counter wraps, the first draw gives 0 and the second gives 1. The counter is not reset
// by stop, so a restarted port continues with new CPIDs.
uint64_t CompletionPort::next_cpid() {
  uint64_t cpid = cpid_counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (cpid == 0) cpid = cpid_counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  return cpid;
}

bool CompletionPort::bind(int handle, BasePerHandle* record) {
  if (!record) return false;
  // Set before the checks, so that after a refusal the record reads as unbound.
  record->handle = handle;
  record->cpid = 0;
  if (!is_started()) {
    AIO_LOG(3, "aio::CompletionPort::bind", "Fail to bind the handle to compeletion port.LastError:%u.",
            static_cast<unsigned>(ENXIO));
    return false;
  }
  uint64_t cpid = next_cpid();
  BindedHadlesGroup::Bucket& bucket = handles_.bucket_of(cpid);
  GMWriteGuard guard(bucket.lock);
  // Checked under the bucket's lock: either the stop's sweep finds the
  // handle in the bucket, or the bind sees the stop.
  if (stopping_.load(std::memory_order_acquire)) {
    AIO_LOG(3, "aio::CompletionPort::bind", "The completion port stops: the handle is not bound.");
    return false;
  }
  // After a wrap, a CPID may still belong to a socket bound long ago.
  if (bucket.map.count(cpid)) {
    AIO_LOG(3, "aio::CompletionPort::bind", "The CPID %llu is repeated.", static_cast<unsigned long long>(cpid));
    return false;
  }
  plat::Error error;
  // The lane is fixed here for as long as the handle is bound: with 4 lanes, CPID 10 goes to lane
  // 2.
  std::shared_ptr<plat::IoHandle> io =
      proactor_->associate(handle, cpid, static_cast<unsigned>(cpid % proactor_->lane_count()), error);
  if (!io) {
    AIO_LOG(3, "aio::CompletionPort::bind", "Fail to bind the handle to compeletion port.LastError:%u.",
            static_cast<unsigned>(error.code));
    return false;
  }
  // The record is completed before it enters the map, so borrow cannot hand out one without its
  // CPID or io. The AddRef is the port's own reference, dropped by remove or close_all_bound.
  record->cpid = cpid;
  record->io = std::move(io);
  record->AddRef();
  bucket.map.emplace(cpid, record);
  return true;
}

void CompletionPort::close_handle(BasePerHandle& record) {
  if (record.io && proactor_) proactor_->close(*record.io);
}

void CompletionPort::unbind_close(uint64_t cpid) { remove(cpid, true, "aio::CompletionPort::unbind_close"); }

void CompletionPort::unbind(uint64_t cpid) { remove(cpid, false, "aio::CompletionPort::unbind"); }

// Erasing under the write lock lets only one of two concurrent removals find the record, so the
// port's reference is dropped once. That reference keeps the pointer valid after the lock is left,
// and Release, which may destroy the record, runs outside the lock.
void CompletionPort::remove(uint64_t cpid, bool close, const char* function) {
  if (cpid == 0) return;
  BasePerHandle* record = nullptr;
  {
    BindedHadlesGroup::Bucket& bucket = handles_.bucket_of(cpid);
    GMWriteGuard guard(bucket.lock);
    auto found = bucket.map.find(cpid);
    if (found == bucket.map.end()) {
      AIO_LOG(0, function, "Can't find the CPID %llu from the binded handles.", static_cast<unsigned long long>(cpid));
      return;
    }
    record = found->second;
    bucket.map.erase(found);
    if (close) close_handle(*record);
  }
  record->Release();
}

GMEmbedSmartPtr<BasePerHandle> CompletionPort::borrow(uint64_t cpid) {
  BindedHadlesGroup::Bucket& bucket = handles_.bucket_of(cpid);
  GMReadGuard guard(bucket.lock);
  auto found = bucket.map.find(cpid);
  if (found == bucket.map.end()) {
    AIO_LOG(3, "aio::CompletionPort::borrow", "Can't find the CPID %llu from the binded handles.",
            static_cast<unsigned long long>(cpid));
    return {};
  }
  // The reference is taken while the read lock is still held; otherwise a concurrent remove could
  // release the record between the lookup and the count.
  return GMEmbedSmartPtr<BasePerHandle>(found->second);
}

void CompletionPort::close_bound_handles() {
  for (size_t i = 0; i < BindedHadlesGroup::bucket_count(); ++i) {
    BindedHadlesGroup::Bucket& bucket = handles_.bucket(i);
    GMWriteGuard guard(bucket.lock);
    for (auto& [cpid, record] : bucket.map) close_handle(*record);
  }
}

// Drops the port's references only: a record that someone still borrows lives on until that
// reference is released.
void CompletionPort::close_all_bound() {
  for (size_t i = 0; i < BindedHadlesGroup::bucket_count(); ++i) {
    BindedHadlesGroup::Bucket& bucket = handles_.bucket(i);
    GMWriteGuard guard(bucket.lock);
    for (auto& [cpid, record] : bucket.map) {
      close_handle(*record);
      record->Release();
    }
    bucket.map.clear();
  }
}

void CompletionPort::post_task(CustomizedTask* task, uint64_t cpid) {
  if (!task) return;
  // Counted before the post, because a worker may run the task and call sub_pending before post
  // even returns.
  add_pending();
  plat::Proactor* proactor = is_started() ? proactor_.get() : nullptr;
  if (!proactor) {
    // Nobody would ever run it: answer now rather than never.
    sub_pending();
    AIO_LOG(3, "aio::CompletionPort::post_task", "Fail to PostQueuedCompletionStatus.LastError:%u.",
            static_cast<unsigned>(ENXIO));
    task->run();
    return;
  }
  // The shift drops low address bits that aligned allocations tend to share. With 4 lanes, tasks
  // at 0x1000 and 0x1010 go to lanes 0 and 1; unshifted, both would go to lane 0. A CPID uses the
  // same modulus as bind and so reaches its socket's lane.
  uint64_t spread = cpid ? cpid : reinterpret_cast<uintptr_t>(task) >> 4;
  // The task must not be touched after this call, since a worker may already have run and deleted
  // it.
  proactor->post(static_cast<unsigned>(spread % proactor->lane_count()), task->record_, 0,
                 reinterpret_cast<uintptr_t>(task));
}

void post_or_run(CompletionPort* port, CustomizedTask* task, uint64_t cpid) {
  if (port)
    port->post_task(task, cpid);
  else
    task->run();
}

}  // namespace aio
