// The records a proactor works on: an Operation is the caller's record of one
// asynchronous socket call (the role an OVERLAPPED record plays elsewhere),
// and a Completion is what a worker receives when one ends.
//
// Ownership: the caller owns every Operation and its buffers. From the issuing
// call (Proactor::send, ::receive, ...) until the worker's Proactor::wait has
// returned its completion the record and every byte its buffers name belong
// to the proactor: the caller must not touch, reissue or free them. Once
// returned, the record is the caller's again and may be issued at once, from
// inside the completion's handling too. Nothing in a record is allocated by
// the proactor, so records may live in pools, inside bigger records (derive
// from Operation or embed it) or on a stack that outlives the completion.
//
// Thread-safety: a record is used by one thread at a time as described above;
// the hand-over through the proactor orders its fields for the next thread.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "platform/socket_address.h"

namespace plat {

class Proactor;
class IoHandle;
namespace detail {
struct OpQueue;
struct IoAttempt;
}  // namespace detail

// One gathered send or scattered receive covers at most this many buffers.
inline constexpr uint32_t kMaxIoBuffers = 20;

enum class OpKind : uint8_t {
  none,          // never issued
  accept,        // take one connection off a listening socket
  connect,       // connect a stream socket to `address`
  receive,       // read a stream socket into the buffers (see Fill)
  send,          // write all of the buffers to a stream socket
  receive_from,  // read one datagram and its sender
  send_to,       // write the buffers as one datagram to `address`
  task,          // a posted task (Proactor::post)
  exit,          // internal: an exit message
};

// When a stream receive completes.
enum class Fill : uint8_t {
  any,  // with the first bytes that arrive (or the peer's close)
  all,  // when every buffer is full, or when the peer closes first
};

class Operation {
 public:
  Operation() = default;
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // ---- Arguments, set by the caller before issuing ----
  // The data: receive, send, receive_from, send_to. At most kMaxIoBuffers;
  // more is an EINVAL completion. The proactor never changes these fields.
  iovec buffers[kMaxIoBuffers]{};
  uint32_t buffer_count = 0;
  // connect: the remote address; send_to: the destination.
  // receive_from and accept: receives the peer's address.
  SocketAddress address;

  // ---- Results, valid once the completion was returned ----
  size_t transferred = 0;    // bytes moved, in total over every partial step
  int error = 0;             // errno value, 0 for success
  bool peer_closed = false;  // receive: the peer closed before the buffers filled
  bool truncated = false;    // receive_from: the datagram was longer than the
                             // buffers; error is EMSGSIZE, `transferred` what fit
  // accept: the new connection, nonblocking and close-on-exec, and its local
  // address. The descriptor belongs to whoever handles the completion.
  int accepted = -1;
  SocketAddress local;

  OpKind kind() const { return kind_; }
  // The key of the handle it was issued on (posted tasks: the posted key).
  uint64_t key() const { return key_; }
  // Sum of the lengths of the first buffer_count buffers.
  size_t total_length() const;

 private:
  friend class Proactor;
  friend struct detail::OpQueue;
  friend struct detail::IoAttempt;

  Operation* next_ = nullptr;  // link in the queue that holds the record
  OpKind kind_ = OpKind::none;
  Fill fill_ = Fill::any;
  bool connect_started_ = false;
  uint64_t key_ = 0;
  uint64_t value_ = 0;  // a posted task's value
};

struct Completion {
  enum class Kind : uint8_t {
    io,    // an issued operation ended: op, key, value = bytes, error
    task,  // a posted task: op, key, value as posted, error 0
    exit,  // an exit message: the worker that receives it should end
  };
  Kind kind = Kind::io;
  Operation* op = nullptr;  // null for an exit message
  uint64_t key = 0;
  uint64_t value = 0;
  int error = 0;
};

}  // namespace plat
