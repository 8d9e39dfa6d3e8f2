/*
 * Keeps the sends of a connection in order while passing connects, receives and sends to the TCP
 * operators and their completions back to the user. An accepted or connected socket enters a table
 * keyed by CPID; its record holds a writing flag and a queue of waiting sends. A send either
 * claims the flag and goes to the write operator, directly or over a post lane, or joins the
 * queue, from which on_tcp_writev_4ctx takes the next one. The user's notifier pointer travels
 * through the operators as context 3. A record leaves the table under its bucket's write lock
 * before release_connection frees it.
 */
#include "evmodel/aio/tcp_completion_port.h"

#include <algorithm>
#include <map>
#include <new>

#include "corekit/task/itask.h"
#include "evmodel/aio/aio_log.h"
#include "evmodel/aio/sock_buf.h"
#include "platform/clock.h"

namespace aio {

namespace {

// Marks a send that holds its connection's writing flag: its completion must pass the turn on or
// close the connection.
constexpr uint64_t kPortQueue = 1;     // context 4 of a send of the port's own queue
// With this mark the failure of an oversized send leaves the connection open and the turn of a
// send under way untouched.
constexpr uint64_t kOutsideQueue = 0;  // context 4 of a send refused before it could queue

uint64_t as_context(void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

}  // namespace

// A send waiting for its connection's turn. Handed to the task thread when
// its connection closes: it then reports the failure and deletes itself.
struct TcpCompletionPort::WaitingSend : ITask {
  WaitingSend* next = nullptr;
  TcpWritevNotifier* notifier = nullptr;
  uint64_t cpid = 0;
  uint32_t count = 0;
  // A copy of the buffer list, so the caller's array may go once asyn_writev returns; the bytes it
  // points to must stay.
  GMBUF bufs[plat::kMaxIoBuffers];
  uint64_t ctx1 = 0;
  uint64_t ctx2 = 0;

  void execute() override {
    notifier->on_tcp_writev(kTcpFailure, cpid, ConnID{}, bufs, count, 0, ctx1, ctx2);
    delete this;
  }
};

// One connection's record. Code that takes `lock` reached the record through the table and still
// holds the bucket lock, which keeps close_connection from freeing it meanwhile.
struct TcpCompletionPort::TcpConnectionInfo : PoolAllocated {
  ConnID conn;
  uint32_t entered_tick = 0;
  GMLock lock;
  bool writing = false;             // guarded by lock: a send is under way
  WaitingSend* oldest = nullptr;    // guarded by lock
  WaitingSend* newest = nullptr;    // guarded by lock
  uint32_t waiting = 0;             // guarded by lock

  // Needs `lock` and a send whose next is null. With A queued, appending B sets both A's next and
  // newest to B; on an empty queue oldest and newest both become B.
  void append(WaitingSend* send) {
    (newest ? newest->next : oldest) = send;
    newest = send;
    ++waiting;
  }
  WaitingSend* take() {
    WaitingSend* send = oldest;
    if (!send) return nullptr;
    oldest = send->next;
    // Otherwise newest would still point to the send taken out, and the next append would link
    // behind it instead of filling oldest.
    if (!oldest) newest = nullptr;
    send->next = nullptr;
    --waiting;
    return send;
  }
};

TcpCompletionPort::TcpCompletionPort() : accept_op_(this) {}

TcpCompletionPort::~TcpCompletionPort() { stop(); }

bool TcpCompletionPort::start(TcpAcceptNotifier* user, const ThreadGroup* completion_groups,
                              uint32_t completion_group_count, const ThreadGroup* receive_groups,
                              uint32_t receive_group_count, const ThreadGroup* send_groups,
                              uint32_t send_group_count) {
  if (completion_port_) return true;
  // Before any receive: an operation issued while the registry was inert
  // would find itself unregistered at its completion and never answer.
  if (read_deadline_ms_ != OperationTimeoutChecker::kNoDeadline && !timed_read_op_.start_check(read_deadline_ms_)) {
    AIO_LOG(3, "aio::TcpCompletionPort::start", "fail to start the read deadline of %u ms", read_deadline_ms_);
    return false;
  }
  if (!start_port_and_lanes(completion_port_, post_lanes_, completion_groups, completion_group_count, receive_groups,
                            receive_group_count, send_groups, send_group_count,
                            [this](void* item) { run_post_item(item); })) {
    timed_read_op_.stop_check();
    return false;
  }
  for (TcpOperatorBase* op : {static_cast<TcpOperatorBase*>(&write_op_), static_cast<TcpOperatorBase*>(&read_op_),
                              static_cast<TcpOperatorBase*>(&timed_read_op_),
                              static_cast<TcpOperatorBase*>(&connect_op_)})
    op->set_completion_port(completion_port_.get());
  accept_op_.set_completion_port(completion_port_.get());
  user_ = user;
  dealer_.start(1);
  return true;
}

// The post lanes end first, so run_post_item issues nothing more while the connections go, and the
// listeners end next, so fewer connections arrive behind the first sweep. The task thread ends
// last because both sweeps may hand it queued sends to fail.
void TcpCompletionPort::stop() {
  if (!completion_port_) return;
  post_lanes_.stop();
  // No sweep may close a socket of a port that goes: the receives still
  // timed are answered by their completions when the sockets close below.
  timed_read_op_.stop_check();
  accept_op_.remove_all_listen_sockets();
  close_all_connections();
  completion_port_->stop();
  // A connection accepted while the listeners closed may have been entered
  // after the sweep above: its socket is closed by now, its record goes here.
  close_all_connections();
  completion_port_.reset();
  dealer_.stop();
}

bool TcpCompletionPort::add_listen_socket(GMAddrEx& address, uint32_t accepts) {
  return completion_port_ && accept_op_.add_listen_socket(address, accepts);
}

bool TcpCompletionPort::remove_listen_socket(const GMAddrEx& address) {
  return completion_port_ && accept_op_.remove_listen_socket(address);
}

void TcpCompletionPort::remove_all_listen_sockets() {
  if (completion_port_) accept_op_.remove_all_listen_sockets();
}

void TcpCompletionPort::get_listen_addrs(std::vector<GMAddrEx>& addresses) { accept_op_.get_listen_addrs(addresses); }

void TcpCompletionPort::asyn_connect(const GMAddrEx& remote, const GMAddrEx& local, uint64_t ctx1, uint64_t ctx2,
                                     TcpConnectNotifier* notifier) {
  connect_op_.asyn_connect(this, remote, local, ctx1, ctx2, as_context(notifier));
}

// Issues the send at once when the connection is idle and queues it otherwise. With A, B and C
// sent in a row, A sets writing and goes out while B and C wait; A's completion issues B, B's
// issues C, and C's finds an empty queue and clears writing.
void TcpCompletionPort::asyn_writev(TcpWritevNotifier* notifier, uint64_t cpid, const GMBUF* bufs, uint32_t count,
                                    uint64_t ctx1, uint64_t ctx2) {
  if (count > plat::kMaxIoBuffers) {
    // Refused whole, with or without a send under way: a queued copy could
    // keep only the first buffers, and a cut message would go out answered
    // as sent. The operator answers it through a notice, outside the queue.
    write_op_.asyn_writev(this, cpid, bufs, count, ctx1, ctx2, as_context(notifier), kOutsideQueue);
    return;
  }
  TcpConnections::Bucket& bucket = connections_.bucket_of(cpid);
  // Shared is enough, as the table is not changed; it holds off the writer in close_connection, so
  // `info` stays alive until both locks are released.
  bucket.lock.lockShared();
  auto found = bucket.map.find(cpid);
  if (found == bucket.map.end()) {
    bucket.lock.unlockShared();
    notifier->on_tcp_writev(kTcpFailure, cpid, ConnID{}, bufs, count, 0, ctx1, ctx2);
    return;
  }
  TcpConnectionInfo* info = found->second;
  info->lock.lock();
  if (!info->writing) {
    info->writing = true;
    info->lock.unlock();
    bucket.lock.unlockShared();
    issue_send(notifier, cpid, bufs, count, ctx1, ctx2);
    return;
  }
  // Allocated while the lock is held, so no completion can clear writing between the test above
  // and the append.
  auto* send = new (std::nothrow) WaitingSend;
  if (send) {
    send->notifier = notifier;
    send->cpid = cpid;
    send->count = count;
    std::copy(bufs, bufs + send->count, send->bufs);
    send->ctx1 = ctx1;
    send->ctx2 = ctx2;
    info->append(send);
  }
  info->lock.unlock();
  bucket.lock.unlockShared();
  if (!send) notifier->on_tcp_writev(kTcpFailure, cpid, ConnID{}, bufs, count, 0, ctx1, ctx2);
}

// The caller must have set the writing flag. When no post lane takes the send, it goes to the
// operator on this thread; either way it is marked kPortQueue.
void TcpCompletionPort::issue_send(TcpWritevNotifier* notifier, uint64_t cpid, const GMBUF* bufs, uint32_t count,
                                   uint64_t ctx1, uint64_t ctx2) {
  if (post_lanes_.post(PostKind::send, cpid, bufs, count, ctx1, ctx2, notifier)) return;
  write_op_.asyn_writev(this, cpid, bufs, count, ctx1, ctx2, as_context(notifier), kPortQueue);
}

void TcpCompletionPort::asyn_readv(TcpReadvNotifier* notifier, uint64_t cpid, GMBUF buf, uint64_t ctx1,
                                   uint64_t ctx2, TcpReadMode mode) {
  if (post_lanes_.post(PostKind::receive, cpid, &buf, 1, ctx1, ctx2, notifier, GMAddrEx(),
                       static_cast<uint32_t>(mode)))
    return;
  issue_receive(notifier, cpid, buf, ctx1, ctx2, mode);
}

// The mode picks operator and fill: fill_in_time means timed_read_op_ with read_all true, fill
// means read_op_ with true, and first_bytes means read_op_ with false.
void TcpCompletionPort::issue_receive(TcpReadvNotifier* notifier, uint64_t cpid, GMBUF buf, uint64_t ctx1,
                                      uint64_t ctx2, TcpReadMode mode) {
  TcpReadOperator& op = mode == TcpReadMode::fill_in_time ? timed_read_op_ : read_op_;
  op.asyn_readv(this, cpid, &buf, 1, ctx1, ctx2, as_context(notifier), mode != TcpReadMode::first_bytes);
}

// Runs on a post thread and owns the item, which it frees after the operator call. A kind other
// than send is handled as a receive.
void TcpCompletionPort::run_post_item(void* raw) {
  auto* item = static_cast<PostItem*>(raw);
  if (item->kind == PostKind::send)
    write_op_.asyn_writev(this, item->cpid, item->bufs, item->count, item->ctx1, item->ctx2,
                          as_context(item->notifier), kPortQueue);
  else
    issue_receive(static_cast<TcpReadvNotifier*>(item->notifier), item->cpid, item->bufs[0], item->ctx1, item->ctx2,
                  static_cast<TcpReadMode>(item->option));
  delete item;
}

// The user is told first and the turn moves on after that. While the notifier runs, writing is
// still set, so a send made inside it joins the end of the queue and keeps the order.
void TcpCompletionPort::on_tcp_writev_4ctx(int result, uint64_t cpid, const ConnID& conn, const GMBUF* bufs,
                                           uint32_t count, uint32_t bytes, uint64_t ctx1, uint64_t ctx2,
                                           uint64_t ctx3, uint64_t ctx4) {
  reinterpret_cast<TcpWritevNotifier*>(ctx3)->on_tcp_writev(result, cpid, conn, bufs, count, bytes, ctx1, ctx2);
  if (ctx4 != kPortQueue) return;
  if (result != kTcpSuccess) {
    // The stream is broken at an unknown byte: nothing queued behind this
    // send may follow it. Closing answers the queue and later sends.
    close_connection(cpid);
    return;
  }
  WaitingSend* next = nullptr;
  {
    TcpConnections::Bucket& bucket = connections_.bucket_of(cpid);
    GMReadGuard guard(bucket.lock);
    auto found = bucket.map.find(cpid);
    // The notifier or another thread closed the connection meanwhile, and release_connection has
    // taken over its queue.
    if (found == bucket.map.end()) return;
    TcpConnectionInfo* info = found->second;
    GMAutoLock lock(info->lock);
    // Taking and clearing share one hold of the lock. Were they apart, a send could be queued in
    // between and wait with no completion left to fetch it.
    next = info->take();
    if (!next) info->writing = false;
  }
  if (!next) return;
  write_op_.asyn_writev(this, next->cpid, next->bufs, next->count, next->ctx1, next->ctx2,
                        as_context(next->notifier), kPortQueue);
  delete next;
}

void TcpCompletionPort::on_tcp_readv_3ctx(int result, uint64_t cpid, const ConnID& conn, const GMBUF* bufs,
                                          uint32_t count, uint32_t bytes, uint64_t ctx1, uint64_t ctx2,
                                          uint64_t ctx3) {
  reinterpret_cast<TcpReadvNotifier*>(ctx3)->on_tcp_readv(result, cpid, conn, bufs, count, bytes, ctx1, ctx2);
}

void TcpCompletionPort::on_tcp_disconnect_3ctx(int, uint64_t, const ConnID&, uint64_t, uint64_t, uint64_t) {}

// Must run before the user learns the CPID, or a send from inside the notifier would find no
// connection. The borrow confirms that the port still knows the socket.
bool TcpCompletionPort::enter_connection(uint64_t cpid, const ConnID& conn) {
  GMEmbedSmartPtr<BasePerHandle> record = completion_port_->borrow(cpid);
  if (!record) return false;
  auto* info = new (std::nothrow) TcpConnectionInfo;
  if (!info) {
    completion_port_->unbind_close(cpid);
    return false;
  }
  info->conn = conn;
  info->entered_tick = plat::tick_count();
  TcpConnectionInfo* replaced = nullptr;
  {
    TcpConnections::Bucket& bucket = connections_.bucket_of(cpid);
    GMWriteGuard guard(bucket.lock);
    TcpConnectionInfo*& slot = bucket.map[cpid];
    replaced = slot;
    slot = info;
  }
  if (replaced) release_connection(replaced);
  return true;
}

void TcpCompletionPort::on_tcp_accept(int result, uint64_t cpid, const ConnID& conn) {
  if (result != kTcpSuccess) {
    AIO_LOG(3, "aio::TcpCompletionPort::on_tcp_accept", "Close connection %llu, becase Fail to accept",
            static_cast<unsigned long long>(cpid));
    if (user_) user_->on_tcp_accept(result, 0, conn);
    completion_port_->unbind_close(cpid);
    return;
  }
  if (!enter_connection(cpid, conn)) {
    // No close is needed here: enter_connection closes the socket itself when it finds no memory,
    // and otherwise the port no longer knows the CPID.
    if (user_) user_->on_tcp_accept(kTcpFailure, 0, conn);
    return;
  }
  if (user_) user_->on_tcp_accept(kTcpSuccess, cpid, conn);
}

void TcpCompletionPort::on_tcp_connect_3ctx(int result, uint64_t cpid, const ConnID& conn, uint64_t ctx1,
                                            uint64_t ctx2, uint64_t ctx3) {
  auto* notifier = reinterpret_cast<TcpConnectNotifier*>(ctx3);
  if (result != kTcpSuccess) {
    AIO_LOG(3, "aio::TcpCompletionPort::on_tcp_connect_3ctx", "Close connection %llu, becase Fail to connect",
            static_cast<unsigned long long>(cpid));
    notifier->on_tcp_connect(result, 0, conn, ctx1, ctx2);
    if (completion_port_) completion_port_->unbind_close(cpid);
    return;
  }
  if (!enter_connection(cpid, conn)) {
    notifier->on_tcp_connect(kTcpFailure, 0, conn, ctx1, ctx2);
    return;
  }
  notifier->on_tcp_connect(kTcpSuccess, cpid, conn, ctx1, ctx2);
}

// Call it without a bucket lock, since a send may be answered on this thread. Sends fail oldest
// first, and each is handed over to the dealer or to its own execute, which deletes it.
void TcpCompletionPort::release_connection(TcpConnectionInfo* info) {
  // Nobody else can reach the record once it left the table.
  while (WaitingSend* send = info->take())
    if (!dealer_.add(send)) send->execute();  // no task thread: answer here rather than never
  delete info;
}

// The erase under the write lock decides who releases: a second close of the same CPID finds
// nothing and returns. That also covers the send in flight, whose failure comes back through
// on_tcp_writev_4ctx and calls this again.
void TcpCompletionPort::close_connection(uint64_t cpid) {
  TcpConnectionInfo* info = nullptr;
  {
    TcpConnections::Bucket& bucket = connections_.bucket_of(cpid);
    GMWriteGuard guard(bucket.lock);
    auto found = bucket.map.find(cpid);
    if (found == bucket.map.end()) return;
    info = found->second;
    bucket.map.erase(found);
  }
  release_connection(info);
  if (completion_port_) completion_port_->unbind_close(cpid);
}

// Works bucket by bucket, so a connection entered into a bucket already swept stays in the table.
void TcpCompletionPort::close_all_connections() {
  for (size_t i = 0; i < TcpConnections::bucket_count(); ++i) {
    TcpConnections::Bucket& bucket = connections_.bucket(i);
    std::map<uint64_t, TcpConnectionInfo*> closing;
    {
      GMWriteGuard guard(bucket.lock);
      closing.swap(bucket.map);
    }
    // Outside the bucket's lock: a failed send answered here (no task
    // thread) may send again on the same bucket.
    for (auto& [cpid, info] : closing) {
      release_connection(info);
      if (completion_port_) completion_port_->unbind_close(cpid);
    }
  }
}

// Both sizes are tried even if the first is refused, and the lambda reports no error, so a refused
// size does not change the true returned.
bool TcpCompletionPort::set_buffer_size(uint64_t cpid, int receive_size, int send_size) {
  if (receive_size < 0 && send_size < 0) return true;
  if (!completion_port_) return false;
  GMEmbedSmartPtr<BasePerHandle> record = completion_port_->borrow(cpid);
  if (!record) return false;
  plat::Proactor::with_socket(*record->io, [&](int fd) {
    if (!set_sock_buf(fd, true, receive_size))
      AIO_LOG(3, "aio::TcpCompletionPort::set_buffer_size", "fail to set recv buffer.");
    if (!set_sock_buf(fd, false, send_size))
      AIO_LOG(3, "aio::TcpCompletionPort::set_buffer_size", "fail to set send buffer.");
    return plat::Error{};
  });
  return true;
}

}  // namespace aio
