#include "platform/proactor_io.h"

#include <sys/socket.h>

#include <cerrno>
#include <optional>

namespace plat {

size_t Operation::total_length() const {
  size_t total = 0;
  uint32_t count = buffer_count < kMaxIoBuffers ? buffer_count : kMaxIoBuffers;
  for (uint32_t i = 0; i < count; ++i) total += buffers[i].iov_len;
  return total;
}

namespace detail {

void OpQueue::push(Operation* op) {
  op->next_ = nullptr;
  if (tail)
    tail->next_ = op;
  else
    head = op;
  tail = op;
}

Operation* OpQueue::pop() {
  Operation* op = head;
  if (op) {
    head = op->next_;
    if (!head) tail = nullptr;
    op->next_ = nullptr;
  }
  return op;
}

void OpQueue::append(OpQueue& other) {
  if (other.empty()) return;
  if (tail)
    tail->next_ = other.head;
  else
    head = other.head;
  tail = other.tail;
  other.head = other.tail = nullptr;
}

namespace {

using Result = IoAttempt::Result;

// After a failed call: nullopt to call again (EINTR), else what the attempt
// comes to: wait for the next edge, or the operation ends with errno.
std::optional<Result> after_failure(Operation& op) {
  if (errno == EINTR) return std::nullopt;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Result::would_block;
  op.error = errno;
  return Result::done;
}

// The part of the buffers not yet transferred, as an iovec array.
int untransferred(const Operation& op, iovec (&out)[kMaxIoBuffers]) {
  size_t skip = op.transferred;
  int count = 0;
  for (uint32_t i = 0; i < op.buffer_count; ++i) {
    size_t length = op.buffers[i].iov_len;
    if (skip >= length) {
      skip -= length;
      continue;
    }
    out[count].iov_base = static_cast<char*>(op.buffers[i].iov_base) + skip;
    out[count].iov_len = length - skip;
    skip = 0;
    ++count;
  }
  return count;
}

// A stream call on the part of the buffers not yet transferred.
msghdr rest_message(const Operation& op, iovec (&parts)[kMaxIoBuffers]) {
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<size_t>(untransferred(op, parts));
  return message;
}

Result accept_one(int fd, Operation& op) {
  for (;;) {
    op.address.length = sizeof op.address.storage;
    int accepted = ::accept4(fd, op.address.get(), &op.address.length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted >= 0) {
      op.accepted = accepted;
      op.local.length = sizeof op.local.storage;
      if (getsockname(accepted, op.local.get(), &op.local.length) != 0) op.local.length = 0;
      return Result::done;
    }
    op.address.length = 0;
    // Per-connection failures (ECONNABORTED, EMFILE, ...) end this accept
    // only; the listening socket stays as it is.
    if (auto result = after_failure(op)) return *result;
  }
}

Result connect_stream(int fd, Operation& op, bool& started) {
  if (!started) {
    started = true;
    if (::connect(fd, op.address.get(), op.address.length) == 0) return Result::done;
    // EINTR: the connection goes on in the background, like EINPROGRESS.
    if (errno == EINPROGRESS || errno == EINTR) return Result::would_block;
    op.error = errno;
    return Result::done;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) {
    op.error = error;
    return Result::done;
  }
  // No error yet: an edge may come before the connection is made (a stale
  // report of the unconnected socket); only a peer address proves it.
  sockaddr_storage peer;
  socklen_t peer_length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) == 0) return Result::done;
  if (errno == ENOTCONN) return Result::would_block;
  op.error = errno;
  return Result::done;
}

Result receive_stream(int fd, Operation& op, Fill fill) {
  const size_t total = op.total_length();
  for (;;) {
    if (op.transferred == total) return Result::done;
    iovec parts[kMaxIoBuffers];
    msghdr message = rest_message(op, parts);
    ssize_t got = ::recvmsg(fd, &message, 0);
    if (got > 0) {
      op.transferred += static_cast<size_t>(got);
      if (fill == Fill::any || op.transferred == total) return Result::done;
      // Read on: a short read need not have emptied the socket of the
      // peer's close, which arrived with the data raises no further edge.
      continue;
    }
    if (got == 0) {
      op.peer_closed = true;
      return Result::done;
    }
    if (auto result = after_failure(op)) return *result;
  }
}

Result send_stream(int fd, Operation& op) {
  const size_t total = op.total_length();
  for (;;) {
    if (op.transferred == total) return Result::done;
    iovec parts[kMaxIoBuffers];
    msghdr message = rest_message(op, parts);
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent > 0) {
      op.transferred += static_cast<size_t>(sent);
      continue;  // on to EAGAIN: the edge that resumes us needs a full buffer
    }
    if (sent == 0) {  // nothing taken of a non-empty rest: cannot happen
      op.error = EIO;
      return Result::done;
    }
    if (auto result = after_failure(op)) return *result;
  }
}

// A datagram is all of the buffers, with the peer's address beside it.
msghdr datagram_message(Operation& op, socklen_t address_room) {
  msghdr message{};
  message.msg_iov = op.buffers;
  message.msg_iovlen = op.buffer_count;
  message.msg_name = op.address.get();
  message.msg_namelen = address_room;
  return message;
}

Result receive_datagram(int fd, Operation& op) {
  for (;;) {
    msghdr message = datagram_message(op, sizeof op.address.storage);
    ssize_t got = ::recvmsg(fd, &message, 0);
    if (got >= 0) {
      op.transferred = static_cast<size_t>(got);
      op.address.length = message.msg_namelen;
      if (message.msg_flags & MSG_TRUNC) {
        op.truncated = true;
        op.error = EMSGSIZE;
      }
      return Result::done;
    }
    if (auto result = after_failure(op)) return *result;
  }
}

Result send_datagram(int fd, Operation& op) {
  for (;;) {
    msghdr message = datagram_message(op, op.address.length);
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent >= 0) {
      op.transferred = static_cast<size_t>(sent);
      return Result::done;
    }
    if (auto result = after_failure(op)) return *result;
  }
}

}  // namespace

void IoAttempt::prepare(Operation& op, OpKind kind, Fill fill, uint64_t key) {
  op.next_ = nullptr;
  op.kind_ = kind;
  op.fill_ = fill;
  op.connect_started_ = false;
  op.key_ = key;
  op.value_ = 0;
  op.transferred = 0;
  op.error = 0;
  op.peer_closed = false;
  op.truncated = false;
  op.accepted = -1;
  if (kind == OpKind::accept) op.local.length = 0;
}

void IoAttempt::prepare_task(Operation& op, uint64_t key, uint64_t value) {
  prepare(op, OpKind::task, Fill::any, key);
  op.value_ = value;
}

bool IoAttempt::buffers_valid(const Operation& op) {
  switch (op.kind_) {
    case OpKind::receive:
    case OpKind::send:
    case OpKind::receive_from:
    case OpKind::send_to: return op.buffer_count <= kMaxIoBuffers;
    default: return true;
  }
}

bool IoAttempt::reads(OpKind kind) {
  return kind == OpKind::accept || kind == OpKind::receive || kind == OpKind::receive_from;
}

IoAttempt::Result IoAttempt::run(int fd, Operation& op) {
  switch (op.kind_) {
    case OpKind::accept: return accept_one(fd, op);
    case OpKind::connect: return connect_stream(fd, op, op.connect_started_);
    case OpKind::receive: return receive_stream(fd, op, op.fill_);
    case OpKind::send: return send_stream(fd, op);
    case OpKind::receive_from: return receive_datagram(fd, op);
    case OpKind::send_to: return send_datagram(fd, op);
    default: op.error = EINVAL; return Result::done;
  }
}

}  // namespace detail
}  // namespace plat
