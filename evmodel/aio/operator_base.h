// Common ground of the TCP and UDP operators: the completion port they
// issue through, the start of an operation and the deferred answer of a
// request that failed before (or instead of) reaching the system.
//
// set_completion_port() is called by the owner before any request and not
// while requests run; the port must outlive every request. The other calls
// may come from any thread.
#pragma once

#include <cstdint>

#include "evmodel/aio/completion_port.h"
#include "evmodel/aio/operation_timeout_checker.h"

namespace aio {

class OperatorBase : public ICompletionPortOperator, public OperationTimeoutChecker {
 public:
  void set_completion_port(CompletionPort* port) { port_ = port; }
  CompletionPort* completion_port() const { return port_; }
  // Runs `task` on a worker (on the lane of `cpid` when not 0).
  void post_notice(CustomizedTask* task, uint64_t cpid);

 protected:
  // Takes the operation's reference (dropped by its completion), makes this
  // operator its owner, copies the `contexts` (at most 4) and registers it
  // as outstanding on `record`. The caller fills its own fields (notifier,
  // buffers, address) first and issues it to the proactor right after.
  void begin_operation(PerIO& pio, BasePerHandle& record, const uint64_t* ctx, int contexts);

  CompletionPort* port_ = nullptr;
};

}  // namespace aio
