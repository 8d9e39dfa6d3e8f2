// The records of the completion-port layer: the per-handle record a socket
// is bound under (BasePerHandle), the per-operation record every issued
// operation travels in (PerIO), the interface that receives a completion
// (ICompletionPortOperator) and a deferred notice that a worker runs
// (CustomizedTask).
//
// Memory: records come from XMemPool with the tag "anonymous" through their
// class operator new; `new (std::nothrow) T(...)` yields null when the pool
// is exhausted, which is how the layer's "Fail to new ..." paths arise.
//
// Ownership: both records are counted intrusively (AddRef/Release, so that
// GMEmbedSmartPtr holds them); the last Release destroys the record and
// returns it to the pool. Counts may change on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "evmodel/include/gm_buf.h"
#include "platform/proactor_ops.h"

namespace plat {
class IoHandle;
}

namespace aio {

// Objects of this layer live in XMemPool.
class PoolAllocated {
 public:
  static void* operator new(size_t size);  // throws std::bad_alloc when exhausted
  static void* operator new(size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* block) noexcept;
};

// An intrusive count starting at 0; the Release that takes it to 0 deletes
// the object (virtually, so subclasses go back whole).
class PoolCounted : public PoolAllocated {
 public:
  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int32_t refCount() const { return refs_.load(std::memory_order_relaxed); }

 protected:
  PoolCounted() = default;
  virtual ~PoolCounted() = default;
  PoolCounted(const PoolCounted&) = delete;
  PoolCounted& operator=(const PoolCounted&) = delete;

 private:
  std::atomic<int32_t> refs_{0};
};

// The record a socket is bound under (CompletionPort::bind). The TCP and
// UDP ports append their own fields in subclasses. `handle`, `cpid` and
// `io` are written by bind before the record is shared and not changed
// afterwards (a failed bind sets cpid back to 0).
class BasePerHandle : public PoolCounted {
 public:
  int handle = -1;     // the socket; 0 is a valid one
  uint64_t cpid = 0;   // 0 until bound
  // The socket as the proactor knows it; every operation is issued on it.
  std::shared_ptr<plat::IoHandle> io;
};

class PerIO;

// Receives the completions of the operations it issued, on the worker of
// the handle's lane. `bSuc` is false when the operation ended with an
// error (pio->error holds it). The worker has stored the byte count of the
// completion in pio->m_bytes. The operator owns one reference of `pio`
// and drops it when it is done.
class ICompletionPortOperator {
 public:
  virtual ~ICompletionPortOperator() = default;
  virtual void on_operator_complete(bool bSuc, BasePerHandle* key, PerIO* pio) = 0;
};

// One issued operation. The proactor's Operation is its head: from the
// issue until the completion reaches the operator the record belongs to the
// proactor (platform/proactor_ops.h).
class PerIO : public plat::Operation, public PoolCounted {
 public:
  PerIO();

  ICompletionPortOperator* owner = nullptr;  // receives the completion
  uint64_t ctx[4] = {};                      // the caller's contexts, untouched
  uint64_t op_word = 0;                      // operator-specific
  uint32_t m_bufLen = 0;                     // total length of the buffers
  uint32_t m_offset = 0;                     // bytes transferred so far
  uint32_t m_bytes = 0;                      // bytes of the latest completion
  const uint64_t op_id;                      // keys the operation registry
  // The buffers as the caller passed them (reported back unchanged); the
  // proactor's `buffers` mirror them.
  GMBUF bufs[plat::kMaxIoBuffers] = {};
  // The handle the operation was issued on: one reference while the record
  // lives.
  BasePerHandle* per_handle = nullptr;

  // Copies `count` buffers (at most kMaxIoBuffers; the rest is dropped) into
  // bufs and the proactor's buffers and sets m_bufLen.
  void set_buffers(const GMBUF* buffers, uint32_t count);
  // Takes one reference of `record` (null allowed) for the record's life.
  void set_handle(BasePerHandle* record);

 protected:
  ~PerIO() override;
};

// A deferred notice: CompletionPort::post_task runs it once on a worker.
// run() delivers the notice and deletes the task (tasks are allocated with
// plain new). The record a task travels in is part of the task, so posting
// allocates nothing and cannot fail for want of memory.
class CustomizedTask {
 public:
  CustomizedTask() = default;
  virtual ~CustomizedTask() = default;
  CustomizedTask(const CustomizedTask&) = delete;
  CustomizedTask& operator=(const CustomizedTask&) = delete;

  virtual void run() = 0;

 private:
  friend class CompletionPort;
  plat::Operation record_;
};

// Draws the next operation id (process-wide, the first is 1).
uint64_t next_operation_id();

}  // namespace aio
