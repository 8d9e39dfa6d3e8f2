// Private to the proactor: the intrusive operation queue and the nonblocking
// system calls that carry one operation forward. Not for users.
#pragma once

#include "platform/proactor_ops.h"

namespace plat::detail {

// FIFO of operations linked through Operation::next_. Not thread-safe: the
// owner's lock guards it.
struct OpQueue {
  Operation* head = nullptr;
  Operation* tail = nullptr;

  bool empty() const { return head == nullptr; }
  Operation* front() const { return head; }
  void push(Operation* op);
  Operation* pop();
  // Moves every record of `other` to the end of this queue.
  void append(OpQueue& other);
};

struct IoAttempt {
  enum class Result { done, would_block };

  // Resets the record's results and marks it as `kind` for `key`.
  static void prepare(Operation& op, OpKind kind, Fill fill, uint64_t key);
  static void prepare_task(Operation& op, uint64_t key, uint64_t value);
  static bool buffers_valid(const Operation& op);
  // Carries `op` forward on the nonblocking socket `fd` as far as it goes now.
  // done: the record's results hold the outcome; would_block: wait for the
  // socket's next readiness edge and try again.
  static Result run(int fd, Operation& op);
  // Whether the kind waits for input (else for output).
  static bool reads(OpKind kind);
  static uint64_t value(const Operation& op) { return op.value_; }
};

}  // namespace plat::detail
