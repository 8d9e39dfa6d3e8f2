// The proactor: completion-port style asynchronous sockets on epoll.
//
// What it is. Callers associate sockets (TCP, UDP, local stream sockets) with
// the proactor under a 64-bit key and a lane, issue operations on them
// (accept, connect, receive, send, receive_from, send_to, each on a record
// of their own, see proactor_ops.h), post tasks, and run worker threads that
// call wait() to take completions off their lane. The transports above build
// their completion ports, operators and workers on this one class.
//
// Guarantees.
// - Every issued operation and every posted task is answered by exactly one
//   completion, returned by wait() on the lane of its handle (a task: on the
//   lane it was posted to). Failures found while issuing (a closed handle,
//   too many buffers, a refused connect, a reset connection) are answered the
//   same way: no issuing call ever reports anything itself or runs any of the
//   caller's code.
// - Handle affinity and order: a handle belongs to one lane for its life, and
//   a lane is served by one worker thread at a time, so every completion of
//   one handle reaches one worker, never two at once, in the order the
//   operations ended. On one handle, receives (and accepts) end in the order
//   they were issued, and so do sends (and connects).
// - Partial transfers are continued inside the proactor: a send completes
//   once, when every byte of its buffers is written (or with the error that
//   stopped it, `transferred` saying how far it got); a receive with Fill::all
//   completes when its buffers are full or the peer closed (peer_closed).
// - pending() counts the operations and tasks issued and not yet returned by
//   wait(); wait_idle() blocks until it is 0. close() answers every operation
//   still in flight on the handle with ECANCELED, so "close everything, then
//   wait_idle()" returns once everything issued has been answered.
// - No operation allocates: records are the caller's, queues are intrusive.
//   Only associate() (one handle record), close() (a slot in the lane's list
//   of handles to let go of) and post_exit() allocate.
//
// Readiness. Each socket is registered once, edge-triggered, for input and
// output. An operation is tried at once on the issuing thread; only when the
// socket would block does it wait for the next edge, and the worker of its
// lane carries it on. Edge triggering keeps the registration fixed for the
// socket's life (no epoll_ctl per operation) and never reports a readable
// socket over and over while nobody has a receive posted (level triggering
// would spin there); the price, that an operation must be tried when issued,
// is what a completion port does anyway.
//
// Threads. associate, close, the issuing calls, post and post_exit may be
// called from any thread, workers included (also from inside the handling of
// a completion of the same handle). wait() on one lane must be called by one
// thread at a time. The proactor must outlive every use of its handles.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/error.h"
#include "platform/proactor_ops.h"

namespace plat {

// A socket associated with a proactor. Opaque; shared by whoever issues on
// it. It stays a valid argument (calls on it after close() are answered with
// EBADF) until the last reference goes.
class IoHandle;

class Proactor {
 public:
  // A proactor with `lanes` lanes (at least 1); null and `error` on failure.
  static std::unique_ptr<Proactor> create(unsigned lanes, Error& error);

  // Closes the handles still associated and drops what is queued. Stop the
  // workers first; destroying with operations in flight loses their
  // completions (asserts in debug builds).
  ~Proactor();

  Proactor(const Proactor&) = delete;
  Proactor& operator=(const Proactor&) = delete;

  unsigned lane_count() const { return static_cast<unsigned>(lanes_.size()); }

  // Associates `fd` with lane `lane` under `key` and makes it nonblocking.
  // Success: the proactor owns the socket and closes it in close(). Failure
  // (bad lane, a socket already associated, epoll refusing it): null, `error`
  // set, the socket still the caller's.
  std::shared_ptr<IoHandle> associate(int fd, uint64_t key, unsigned lane, Error& error);

  // Closes the socket now and answers the operations in flight on it with
  // ECANCELED. Later calls on the handle are answered with EBADF; closing
  // again does nothing. Dropping the last reference does not close: the
  // socket stays associated until close() or the proactor's end.
  void close(IoHandle& handle);
  // Whether close() has not run yet (a snapshot: another thread may close).
  static bool is_open(IoHandle& handle);

  // Runs `use` with the socket while it is open (nobody closes it meanwhile);
  // EBADF when the handle is closed. For options and addresses.
  static Error with_socket(IoHandle& handle, const std::function<Error(int fd)>& use);
  static uint64_t key_of(const IoHandle& handle);
  static unsigned lane_of(const IoHandle& handle);

  // Issuing. Each takes the record over until its completion (proactor_ops.h)
  // and resets its results. Arguments come from the record: buffers for the
  // data calls, `address` for connect and send_to.
  //
  // accept: a per-connection failure (ECONNABORTED, EMFILE, ENFILE, ENOBUFS)
  // answers this accept only and leaves the listening socket as it is. With
  // EMFILE/ENFILE the connection stays in the backlog, so an accept issued
  // again at once fails again: back off first.
  // connect: the socket must be associated (and bound, if it matters where
  // from). A local stream socket whose listener's backlog is full answers
  // EAGAIN at once instead of waiting.
  void accept(IoHandle& handle, Operation& op);
  void connect(IoHandle& handle, Operation& op);
  void receive(IoHandle& handle, Operation& op, Fill fill);
  void send(IoHandle& handle, Operation& op);
  void receive_from(IoHandle& handle, Operation& op);
  void send_to(IoHandle& handle, Operation& op);

  // A task completion for lane `lane % lane_count()` carrying the record,
  // `key` and `value`. Counted in pending() like an operation.
  void post(unsigned lane, Operation& op, uint64_t key, uint64_t value);

  // An exit message for lane `lane % lane_count()`: wait() returns it in turn
  // after what is already queued, as the last completion of its batch. Not
  // counted in pending().
  void post_exit(unsigned lane);

  // Worker side. Returns up to out.size() completions of lane `lane`, waiting
  // for the first at most `timeout_ms` (negative: for ever); 0 on time-out.
  // An exit message ends the batch. The caller handles them in order.
  size_t wait(unsigned lane, std::span<Completion> out, int timeout_ms);
  bool wait(unsigned lane, Completion& out, int timeout_ms);

  int64_t pending() const { return pending_.load(std::memory_order_acquire); }
  // Waits until pending() is 0; false when `timeout_ms` (negative: for ever)
  // passed first. Zero means every completion was handed to a worker; the
  // workers may still be handling the last ones: post exit messages and
  // join them to know they are done.
  bool wait_idle(int timeout_ms);

  struct Lane;  // private to the implementation

 private:
  Proactor() = default;

  void issue(IoHandle& handle, Operation& op, OpKind kind, Fill fill);
  void on_ready(IoHandle& handle, uint32_t events);
  void answered(int64_t count);

  std::vector<std::unique_ptr<Lane>> lanes_;
  std::atomic<int64_t> pending_{0};
  std::mutex idle_mutex_;
  std::condition_variable idle_;  // pending_ reached 0; waited on with idle_mutex_
};

}  // namespace plat
