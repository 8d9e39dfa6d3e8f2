// aio::OperationTimeoutChecker: the registry of an operator's pending
// operations, with an optional deadline. Every operator of the layer derives
// from it: it enters an operation just before issuing it and removes it on
// the completion path (and on the failure path of the issue), and notifies
// its caller only when remove_operation returned true. Whoever removes an
// operation (its completion or the deadline sweep) is the one that
// notifies, so a caller is answered once.
//
// Inert until started: entering does nothing and removing returns true, so
// every completion notifies. The message model starts only the one of its
// TCP port's timed read operator (tcp_completion_port.h). Started with a
// deadline, a sweep thread wakes every half deadline and hands
// operations older than the deadline to on_timeout, under the lock of
// their bucket; their later completions then find them gone.
//
// Threads: add_operation and remove_operation from any thread; start_check
// and stop_check by the owner. An operator must call stop_check in its own
// destructor (the sweep calls its on_timeout); the base destructor stops it
// too, as a last resort.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "base/gmhelper/gm_lock.h"
#include "base/gmhelper/x_container_pool.h"
#include "evmodel/aio/aio_records.h"
#include "platform/event.h"

namespace aio {

class OperationTimeoutChecker {
 public:
  static constexpr uint32_t kNoDeadline = 0xFFFFFFFF;

  OperationTimeoutChecker();
  virtual ~OperationTimeoutChecker();
  OperationTimeoutChecker(const OperationTimeoutChecker&) = delete;
  OperationTimeoutChecker& operator=(const OperationTimeoutChecker&) = delete;

  // Starts the sweep with `deadline_ms` (1 .. kNoDeadline-1). False when
  // already started, for a deadline out of range or when the thread cannot
  // be made.
  bool start_check(uint32_t deadline_ms);
  // Stops the sweep; the checker is inert again (entries still registered
  // are dropped, their references given back). Nothing when not started.
  void stop_check();
  bool is_checking() const { return started_.load(std::memory_order_acquire); }

  // Started: enters the operation with a reference on both records, unless
  // its id is present already. Inert: nothing.
  void add_operation(PerIO* pio, BasePerHandle* per_handle);
  // True when the operation was removed here or the checker is inert;
  // false when it was not registered (the sweep took it).
  bool remove_operation(PerIO* pio);

  // The operator reports the operation as timed out. Runs on the sweep
  // thread under the bucket's lock: it must not enter or remove operations.
  virtual void on_timeout(BasePerHandle* per_handle, PerIO* pio) = 0;

 private:
  struct TimeoutItem {
    BasePerHandle* per_handle;  // one reference
    PerIO* pio;                 // one reference
    uint64_t entered_ms;
  };
  struct ModHundred {
    uint64_t operator()(uint64_t id) const { return id % 100; }
  };
  using OperaterMap = XContainerPool<uint64_t, TimeoutItem, GMLock, 100, ModHundred>;

  void sweep_loop();
  void sweep_round();
  void drop_all();

  std::thread sweeper_;
  std::atomic<uint32_t> deadline_ms_{kNoDeadline};
  plat::Event wake_{plat::Event::Reset::manual};
  OperaterMap operations_;
  std::atomic<bool> started_{false};
};

}  // namespace aio
