// The TCP operators that open connections, send and receive: each issues
// its operation on a per-operation record through the completion port,
// receives the completion on the worker of the connection's lane and
// reports exactly once to the notifier the caller passed in. A failure
// found while issuing (unknown CPID, no memory, no socket) is never
// reported from inside the caller's call: it becomes a notice that a
// worker runs (on the connection's lane when there is one).
//
// The operators are used by the TCP completion ports of the message model
// and of the storage agent. set_completion_port() is called by the owner
// before any request and not while requests run; the port must outlive
// every request. Requests may come from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>

#include "evmodel/aio/operator_base.h"
#include "evmodel/aio/tcp_notifiers.h"
#include "evmodel/aio/tcp_socket.h"

namespace aio {

// Common ground of the three operators: the port they issue through.
class TcpOperatorBase : public OperatorBase {};

class TcpConnectOperator : public TcpOperatorBase {
 public:
  ~TcpConnectOperator() override;

  // Opens a socket bound to `local` (port 0: any free port), binds it to
  // the port and connects it to `remote` without blocking. The notifier
  // gets (0, CPID, {bound local, remote}) once connected, or (1, CPID or 0
  // when no socket was bound, ConnID as known); a failed connection's
  // socket stays bound for the notifier's owner to close (unbind_close).
  void asyn_connect(TcpConnect3CtxNotifier* notifier, const GMAddrEx& remote, const GMAddrEx& local, uint64_t ctx1,
                    uint64_t ctx2, uint64_t ctx3);

  // The blocking form: connects a socket bound to `local` (receiving the
  // bound address) to `remote`, waiting as long as the system's connect
  // does or until cancel_connects(), then binds it to the port. The CPID,
  // or 0 with nothing left open (logged). Called on the caller's thread;
  // never on a worker.
  uint64_t connect(const GMAddrEx& remote, GMAddrEx& local);

  // Ends every blocking connect now waiting (each fails and returns 0) and
  // makes later ones fail at once, until allow_connects(). For an owner's
  // stop: a connect to an address that never answers must not hold it.
  // Any thread.
  void cancel_connects();
  void allow_connects();

  void on_operator_complete(bool bSuc, BasePerHandle* key, PerIO* pio) override;
  void on_timeout(BasePerHandle* per_handle, PerIO* pio) override;

 private:
  std::mutex connecting_lock_;
  std::set<int> connecting_;        // sockets of blocking connects; guarded by connecting_lock_
  bool connects_cancelled_ = false;  // guarded by connecting_lock_
};

class TcpWriteOperator : public TcpOperatorBase {
 public:
  ~TcpWriteOperator() override;

  // Sends every byte of the `count` buffers (at most 20) on `cpid`, partial
  // sends continued. The buffers' bytes must stay valid until the notifier
  // ran; the list itself is copied. Result 0 with the total, 1 on failure
  // (unknown CPID: an empty ConnID; more than 20 buffers; the system's
  // error with the bytes sent so far), 3 when the system refused a buffer
  // address.
  void asyn_writev(TcpWritev4CtxNotifier* notifier, uint64_t cpid, const GMBUF* bufs, uint32_t count, uint64_t ctx1,
                   uint64_t ctx2, uint64_t ctx3, uint64_t ctx4);

  void on_operator_complete(bool bSuc, BasePerHandle* key, PerIO* pio) override;
  void on_timeout(BasePerHandle* per_handle, PerIO* pio) override;
};

class TcpReadOperator : public TcpOperatorBase {
 public:
  ~TcpReadOperator() override;

  // Receives into the `count` buffers (at most 20): with `read_all` until
  // every buffer is full, else with the first bytes that arrive. Result 0
  // with the bytes received; 1 on failure, when the peer closed before
  // anything (or, with `read_all`, before the buffers filled) arrived, and
  // for an unknown CPID.
  void asyn_readv(TcpReadv3CtxNotifier* notifier, uint64_t cpid, const GMBUF* bufs, uint32_t count, uint64_t ctx1,
                  uint64_t ctx2, uint64_t ctx3, bool read_all);

  void on_operator_complete(bool bSuc, BasePerHandle* key, PerIO* pio) override;
  void on_timeout(BasePerHandle* per_handle, PerIO* pio) override;
};

}  // namespace aio
