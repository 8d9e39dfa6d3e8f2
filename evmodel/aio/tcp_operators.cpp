/*
 * Starts TCP connects, sends and receives on the port's proactor and turns their completions or
 * timeouts into calls of a notifier. A request travels as a PerIO that carries notifier, contexts
 * and buffers: begin_operation registers it, the proactor runs it and on_operator_complete ends
 * it. remove_operation settles who answers, since it returns false once the timeout has taken the
 * request. A request that fails before the proactor is answered by a posted notice, or at once
 * when there is no memory for one. The blocking connect keeps its descriptors in a set under
 * connecting_lock_, through which cancel_connects ends the waits.
 */
#include "evmodel/aio/tcp_operators.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "evmodel/aio/addr_convert.h"
#include "evmodel/aio/aio_log.h"
#include "evmodel/aio/buffer_notice.h"
#include "platform/socket.h"
#include "platform/socket_connect.h"
#include "platform/tcp_peer.h"

namespace aio {

namespace {

// A server that does not take a connection is told as unreachable after
// this, not after the system's two minutes; a stop still ends a connect at
// once (cancel_connects).
constexpr int kConnectLimitMs = 10000;

// on_operator_complete casts its PerIO back to this type unchecked, so asyn_connect must stay the
// one place that hands this operator's requests to the proactor.
struct ConnectPerIO : PerIO {
  TcpConnect3CtxNotifier* notifier = nullptr;
};
struct ArrayPerIo : PerIO {
  TcpWritev4CtxNotifier* notifier = nullptr;
};
struct TcpRecvPerIO : PerIO {
  bool read_all = false;
  TcpReadv3CtxNotifier* notifier = nullptr;
};

// The deferred answer of a connect that failed before (or instead of)
// reaching the system. Run once on a worker, then deleted.
struct TcpCnnErrNotice : CustomizedTask {
  TcpConnect3CtxNotifier* notifier;
  int result;
  // 0 when asyn_connect failed before the operation started, the socket's CPID when the connect
  // timed out.
  uint64_t cpid;
  ConnID conn;
  uint64_t ctx[3];
  void run() override {
    notifier->on_tcp_connect_3ctx(result, cpid, conn, ctx[0], ctx[1], ctx[2]);
    delete this;
  }
};

const ConnID& conn_of(BasePerHandle* record) { return static_cast<TcpPerHandle*>(record)->conn; }

// The borrowed record of `cpid` for a send or receive on `count` buffers:
// null when the port does not know the CPID; `usable` only when `count`
// fits too. Each refusal is logged (`too_many` names the refused call).
GMEmbedSmartPtr<BasePerHandle> borrow_for_buffers(CompletionPort* port, uint64_t cpid, uint32_t count, ConnID& conn,
                                                 bool& usable, const char* function, const char* too_many) {
  // Without a port the pointer is empty, so the request fails like one for an unknown CPID.
  GMEmbedSmartPtr<BasePerHandle> record = port ? port->borrow(cpid) : GMEmbedSmartPtr<BasePerHandle>();
  usable = false;
  if (!record) {
    AIO_LOG(3, function, "Fail to borrow the per-handle data by CPID %llu", static_cast<unsigned long long>(cpid));
  } else if (conn = conn_of(record.get()), count > plat::kMaxIoBuffers) {
    // The condition's comma has filled `conn` by now, so the answer to an oversized request still
    // names the connection. Exactly kMaxIoBuffers buffers are accepted.
    AIO_LOG(3, function, "Fail to %s. LastError %u", too_many, static_cast<unsigned>(EINVAL));
  } else {
    usable = true;
  }
  return record;
}

// A request answered by a notice instead of the system; without memory
// for the notice, answered at once.
template <typename Notifier>
void answer_failure(OperatorBase& op, Notifier* notifier, uint64_t cpid, bool known, const ConnID& conn,
                    const GMBUF* bufs, uint32_t count, const uint64_t* ctx, int contexts, const char* function,
                    const char* notice_name) {
  if (post_answer(op, notifier, kTcpFailure, cpid, known ? cpid : 0, conn, bufs, count, ctx, contexts)) return;
  AIO_LOG(3, function, "Fail to new %s: answering at once", notice_name);
  answer(notifier, kTcpFailure, cpid, conn, bufs, count, 0, ctx);
}

// A send or receive that timed out: the handle is closed (its completion
// then finds the operation gone and stays silent) and the notifier gets
// kTcpTimeout from a notice. Without memory for the notice it is answered
// here, on the sweep thread: nobody else would answer it.
template <typename Notifier>
void answer_timeout(OperatorBase& op, CompletionPort* port, Notifier* notifier, BasePerHandle* per_handle, PerIO* pio,
                    int contexts, const char* function) {
  // Closed before the answer goes out: a receive left running could still write into buffers the
  // caller takes back with that answer.
  if (port) port->close_handle(*per_handle);
  if (post_answer(op, notifier, kTcpTimeout, per_handle->cpid, per_handle->cpid, conn_of(per_handle), pio->bufs,
                  pio->buffer_count, pio->ctx, contexts))
    return;
  AIO_LOG(3, function, "Fail to new the time-out notice: answering at once");
  answer(notifier, kTcpTimeout, per_handle->cpid, conn_of(per_handle), pio->bufs, pio->buffer_count, 0, pio->ctx);
}

}  // namespace

// ---- connect ----

TcpConnectOperator::~TcpConnectOperator() { stop_check(); }

// Each branch of the chain gains one resource, and the first failure drops to the shared answer
// below; record and pio free themselves through their smart pointers. Success returns early from
// the last branch and is answered by on_operator_complete.
void TcpConnectOperator::asyn_connect(TcpConnect3CtxNotifier* notifier, const GMAddrEx& remote,
                                      const GMAddrEx& local, uint64_t ctx1, uint64_t ctx2, uint64_t ctx3) {
  constexpr const char* kFunction = "aio::TcpConnectOperator::asyn_connect";
  ConnID conn{local, remote};
  uint64_t bound_cpid = 0;
  int fd = -1;
  GMAddrEx bound = local;
  GMEmbedSmartPtr<TcpPerHandle> record;
  GMEmbedSmartPtr<ConnectPerIO> pio;
  if (!port_ || !create_bind_tcp_socket(fd, bound)) {
    AIO_LOG(3, kFunction, "Fail to call createThenBindTcpSocket!");
  } else if (conn.first = bound, !(pio = new (std::nothrow) ConnectPerIO)) {
    AIO_LOG(3, kFunction, "Fail to new PerIO!");
  } else if (!(record = new (std::nothrow) TcpPerHandle)) {
    AIO_LOG(3, kFunction, "Fail to new TcpPerHandle!");
  } else if (record->conn = conn, !port_->bind(fd, record.get())) {
    AIO_LOG(3, kFunction, "Fail to bind to Completion Port!");
  } else {
    fd = -1;  // the port's now
    bound_cpid = record->cpid;
    const uint64_t ctx[] = {ctx1, ctx2, ctx3};
    pio->notifier = notifier;
    pio->address = to_socket_address(remote);
    // Registered before the proactor starts, because the completion may run on a worker before
    // connect returns and remove_operation has to find the entry. Notifier and address must be set
    // by then too.
    begin_operation(*pio, *record, ctx, 3);
    port_->proactor()->connect(*record->io, *pio);
    return;
  }
  // A failed bind leaves the descriptor with this function, so it is closed here; after a good
  // bind the port owns it.
  plat::close_socket(fd);
  auto* notice = new (std::nothrow) TcpCnnErrNotice;
  if (!notice) {
    AIO_LOG(3, kFunction, "Fail to new TcpCnnErrNotice: answering at once");
    notifier->on_tcp_connect_3ctx(kTcpFailure, bound_cpid, conn, ctx1, ctx2, ctx3);
    return;
  }
  notice->notifier = notifier;
  notice->result = kTcpFailure;
  notice->cpid = bound_cpid;
  notice->conn = conn;
  notice->ctx[0] = ctx1;
  notice->ctx[1] = ctx2;
  notice->ctx[2] = ctx3;
  post_notice(notice, bound_cpid);
}

// Blocks the caller for up to 10000 ms and returns the CPID, or 0 on failure. No PerIO, registry
// or notifier takes part; the socket joins the port once it is connected.
uint64_t TcpConnectOperator::connect(const GMAddrEx& remote, GMAddrEx& local) {
  constexpr const char* kFunction = "aio::TcpConnectOperator::connect";
  int fd = -1;
  if (!port_ || !create_bind_tcp_socket(fd, local)) {
    AIO_LOG(3, kFunction, "Fail to call createThenBindTcpSocket!");
    return 0;
  }
  GMEmbedSmartPtr<TcpPerHandle> record(new (std::nothrow) TcpPerHandle);
  if (!record) {
    AIO_LOG(3, kFunction, "Fail to new TcpPerHandle!");
    plat::close_socket(fd);
    return 0;
  }
  record->conn = ConnID{local, remote};
  {
    std::lock_guard<std::mutex> hold(connecting_lock_);
    // Test and insert share one hold of the lock: a cancel either comes first and is seen here, or
    // comes later and finds the descriptor in the set.
    if (connects_cancelled_) {
      AIO_LOG(3, kFunction, "Fail to conncet %s: the port stops", remote.toText().c_str());
      plat::close_socket(fd);
      return 0;
    }
    connecting_.insert(fd);
  }
  // Waits without connecting_lock_, or cancel_connects could not get in to end the wait.
  plat::Error error = plat::connect_and_wait(fd, to_socket_address(remote), kConnectLimitMs);
  {
    // Out of the set before the socket can be closed: cancel_connects never
    // touches a descriptor number that was reused meanwhile.
    std::lock_guard<std::mutex> hold(connecting_lock_);
    connecting_.erase(fd);
    // A connect that succeeded just as the cancel came is given up as well.
    if (!error && connects_cancelled_) error = plat::Error{ECANCELED, "connect: the port stops"};
  }
  if (std::string why; !error && !plat::admit_tcp_server(fd, why)) error = plat::Error{EACCES, "connect: refused, " + why};
  if (error) {
    AIO_LOG(3, kFunction, "Fail to conncet %s lasterror:%d %s", remote.toText().c_str(), error.code,
            error.message.c_str());
    plat::close_socket(fd);
    return 0;
  }
  plat::SocketAddress name;
  // Bound to the IPv4 any-address, so the system picked the real one during the connect. If the
  // lookup fails, the bound address stays in the record and the connect still counts.
  if (local.ipv4 == 0 && local.is_ipv4 && !plat::local_address(fd, name)) record->conn.first = to_addr_ex(name);
  local = record->conn.first;
  if (!port_->bind(fd, record.get())) {
    AIO_LOG(3, kFunction, "Fail to bind to Completion Port!");
    plat::close_socket(fd);
    return 0;
  }
  return record->cpid;
}

// Shuts down but does not close: connect still owns the descriptors and closes them when its wait
// ends. The flag refuses later connects until allow_connects clears it.
void TcpConnectOperator::cancel_connects() {
  std::lock_guard<std::mutex> hold(connecting_lock_);
  connects_cancelled_ = true;
  // A shutdown ends a connect still waiting for its answer at once.
  for (int fd : connecting_) plat::shutdown_socket(fd);
}

void TcpConnectOperator::allow_connects() {
  std::lock_guard<std::mutex> hold(connecting_lock_);
  connects_cancelled_ = false;
}

// Runs its checks even when the timeout took the answer; `notify` then merely skips the call. A
// success can still turn into a failure here, through the admission check or the address lookup.
void TcpConnectOperator::on_operator_complete(bool bSuc, BasePerHandle* key, PerIO* io) {
  auto* pio = static_cast<ConnectPerIO*>(io);
  auto* record = static_cast<TcpPerHandle*>(key);
  bool notify = remove_operation(pio);
  ConnID conn = record->conn;
  int error = pio->error;
  if (bSuc) {
    // A server on a loopback port is spoken to only when it runs as our user.
    bool admitted = false;
    std::string why;
    // Should the lambda not run, `admitted` stays false and the connect counts as refused.
    plat::Proactor::with_socket(*record->io, [&](int fd) {
      admitted = plat::admit_tcp_server(fd, why);
      return plat::Error{};
    });
    if (!admitted) {
      AIO_LOG(3, "aio::TcpConnectOperator::on_operator_complete", "refused %s: %s", conn.second.toText().c_str(),
              why.c_str());
      bSuc = false;
      error = EACCES;
    }
  }
  if (bSuc && ((conn.first.is_ipv4 && conn.first.ipv4 == 0) || conn.first.port == 0)) {
    // Bound to the any-address: the connection now has a real one.
    plat::SocketAddress name;
    plat::Error e = plat::Proactor::with_socket(*record->io, [&](int fd) { return plat::local_address(fd, name); });
    if (e) {
      // Without the real local address the notifier would get a ConnID that names no endpoint, so
      // here, unlike in the blocking connect, a failed lookup fails the connect.
      bSuc = false;
      error = e.code;
    } else {
      conn.first = to_addr_ex(name);
      record->conn.first = conn.first;  // only this completion writes it, before the notifier learns the CPID
    }
  }
  if (!bSuc)
    AIO_LOG(3, "aio::TcpConnectOperator::on_operator_complete", "%s TcpConnect %s failed with last error %u",
            conn.first.toText().c_str(), conn.second.toText().c_str(), static_cast<unsigned>(error));
  // The CPID goes along on failure too; TcpCompletionPort uses it to close the socket.
  if (notify)
    pio->notifier->on_tcp_connect_3ctx(bSuc ? kTcpSuccess : kTcpFailure, record->cpid, conn, pio->ctx[0],
                                       pio->ctx[1], pio->ctx[2]);
  // Gives back the reference held for the operation; pio may be gone after this.
  pio->Release();
}

void TcpConnectOperator::on_timeout(BasePerHandle* per_handle, PerIO* pio) {
  AIO_LOG(3, "aio::TcpConnectOperator::on_timeout", "connect tcp timeout. LastError %u", static_cast<unsigned>(ETIMEDOUT));
  // Closing ends the operation in the proactor; its completion then finds
  // it gone and stays silent.
  if (port_) port_->close_handle(*per_handle);
  auto* connect = static_cast<ConnectPerIO*>(pio);
  auto* notice = new (std::nothrow) TcpCnnErrNotice;
  if (!notice) return;
  notice->notifier = connect->notifier;
  notice->result = kTcpTimeout;
  notice->cpid = per_handle->cpid;
  notice->conn = conn_of(per_handle);
  std::copy(pio->ctx, pio->ctx + 3, notice->ctx);
  post_notice(notice, per_handle->cpid);
}

// ---- write ----

TcpWriteOperator::~TcpWriteOperator() { stop_check(); }

void TcpWriteOperator::asyn_writev(TcpWritev4CtxNotifier* notifier, uint64_t cpid, const GMBUF* bufs,
                                   uint32_t count, uint64_t ctx1, uint64_t ctx2, uint64_t ctx3, uint64_t ctx4) {
  constexpr const char* kFunction = "aio::TcpWriteOperator::asyn_writev";
  const uint64_t ctx[] = {ctx1, ctx2, ctx3, ctx4};
  ConnID conn;
  bool usable = false;
  GMEmbedSmartPtr<BasePerHandle> record = borrow_for_buffers(port_, cpid, count, conn, usable, kFunction, "WriteFile");
  if (usable) {
    if (auto* pio = new (std::nothrow) ArrayPerIo) {
      pio->notifier = notifier;
      pio->set_buffers(bufs, count);
      // The 4 must match the length of `ctx`, and the entry must exist before the send starts, as
      // the completion can overtake this thread.
      begin_operation(*pio, *record, ctx, 4);
      port_->proactor()->send(*record->io, *pio);
      return;
    }
    AIO_LOG(3, kFunction, "Fail to new ArrayPerIo");
  }
  answer_failure(*this, notifier, cpid, bool(record), conn, bufs, count, ctx, 4, kFunction, "TcpWriteErrNotice");
}

// A short send counts as a failure: with 300 bytes asked and 200 sent, m_offset is 200 and
// m_bufLen 300, so the notifier gets kTcpFailure with 200 bytes. EFAULT is told apart as
// kTcpBadBuffer.
void TcpWriteOperator::on_operator_complete(bool bSuc, BasePerHandle* key, PerIO* io) {
  auto* pio = static_cast<ArrayPerIo*>(io);
  pio->m_offset = static_cast<uint32_t>(pio->transferred);
  int result = kTcpSuccess;
  if (!bSuc || pio->m_offset != pio->m_bufLen) {
    AIO_LOG(3, "aio::TcpWriteOperator::on_operator_complete", "bSuc %d LastError %u", bSuc ? 1 : 0,
            static_cast<unsigned>(pio->error));
    result = pio->error == EFAULT ? kTcpBadBuffer : kTcpFailure;
  }
  // False once the timeout has taken the request; its notifier was answered then and must not hear
  // twice.
  if (remove_operation(pio))
    pio->notifier->on_tcp_writev_4ctx(result, key->cpid, conn_of(key), pio->bufs, pio->buffer_count, pio->m_offset,
                                      pio->ctx[0], pio->ctx[1], pio->ctx[2], pio->ctx[3]);
  pio->Release();
}

void TcpWriteOperator::on_timeout(BasePerHandle* per_handle, PerIO* pio) {
  AIO_LOG(2, "aio::TcpWriteOperator::on_timeout", "Fail to WriteTcp. LastError %u", static_cast<unsigned>(ETIMEDOUT));
  answer_timeout(*this, port_, static_cast<ArrayPerIo*>(pio)->notifier, per_handle, pio, 4,
                 "aio::TcpWriteOperator::on_timeout");
}

// ---- read ----

TcpReadOperator::~TcpReadOperator() { stop_check(); }

// Takes the same path as TcpWriteOperator::asyn_writev, with three contexts. `read_all` goes two
// ways: as plat::Fill to the proactor, and into the PerIO, where the completion needs it to judge
// a short read.
void TcpReadOperator::asyn_readv(TcpReadv3CtxNotifier* notifier, uint64_t cpid, const GMBUF* bufs, uint32_t count,
                                 uint64_t ctx1, uint64_t ctx2, uint64_t ctx3, bool read_all) {
  constexpr const char* kFunction = "aio::TcpReadOperator::asyn_readv";
  const uint64_t ctx[] = {ctx1, ctx2, ctx3};
  ConnID conn;
  bool usable = false;
  GMEmbedSmartPtr<BasePerHandle> record = borrow_for_buffers(port_, cpid, count, conn, usable, kFunction, "read");
  if (usable) {
    if (auto* pio = new (std::nothrow) TcpRecvPerIO) {
      pio->notifier = notifier;
      pio->read_all = read_all;
      pio->set_buffers(bufs, count);
      begin_operation(*pio, *record, ctx, 3);
      port_->proactor()->receive(*record->io, *pio, read_all ? plat::Fill::all : plat::Fill::any);
      return;
    }
    AIO_LOG(3, kFunction, "Fail to new TcpRecvPerIO");
  }
  answer_failure(*this, notifier, cpid, bool(record), conn, bufs, count, ctx, 3, kFunction, "TcpReadErrNotice");
}

// Decides whether enough arrived. With 60 of 100 bytes, read_all gives kTcpFailure and a
// first-bytes read kTcpSuccess, both reporting 60; 0 bytes fail either way, unless the request
// itself asked for 0.
void TcpReadOperator::on_operator_complete(bool bSuc, BasePerHandle* key, PerIO* io) {
  constexpr const char* kFunction = "aio::TcpReadOperator::on_operator_complete";
  auto* pio = static_cast<TcpRecvPerIO*>(io);
  pio->m_offset = static_cast<uint32_t>(pio->transferred);
  int result = kTcpSuccess;
  if (!bSuc) {
    AIO_LOG(3, kFunction, "bSuc is %d LastError %u.", 0, static_cast<unsigned>(pio->error));
    result = kTcpFailure;
  } else if (pio->m_bufLen != 0 && (pio->m_offset == 0 || (pio->read_all && pio->m_offset < pio->m_bufLen))) {
    // The peer closed before the request was met.
    AIO_LOG(3, kFunction, "trans_byte is 0");
    result = kTcpFailure;
  }
  if (remove_operation(pio))
    pio->notifier->on_tcp_readv_3ctx(result, key->cpid, conn_of(key), pio->bufs, pio->buffer_count, pio->m_offset,
                                     pio->ctx[0], pio->ctx[1], pio->ctx[2]);
  pio->Release();
}

// The handle is closed through answer_timeout, so a late read ends the connection's stream and not
// just this request.
void TcpReadOperator::on_timeout(BasePerHandle* per_handle, PerIO* pio) {
  AIO_LOG(3, "aio::TcpReadOperator::on_timeout", "Reading tcp timeout. LastError %u", static_cast<unsigned>(ETIMEDOUT));
  answer_timeout(*this, port_, static_cast<TcpRecvPerIO*>(pio)->notifier, per_handle, pio, 3,
                 "aio::TcpReadOperator::on_timeout");
}

}  // namespace aio
