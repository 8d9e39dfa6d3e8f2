// The notifier interfaces of the TCP side of the layer. The operators
// report to the *Ctx notifiers (implemented by the TCP completion ports);
// the ports report to their user through the plain ones. Each has one
// operation, called exactly once per request; contexts come back untouched.
// The buffers passed back are the request's buffer list as given (a copy
// that lives for the call); the bytes they name are the caller's.
#pragma once

#include <cstdint>

#include "evmodel/include/conn_id.h"
#include "evmodel/include/gm_buf.h"

namespace aio {

// Result codes of every TCP notifier.
enum TcpResult : int {
  kTcpSuccess = 0,
  kTcpFailure = 1,
  kTcpTimeout = 2,    // only with a started operation registry
  kTcpBadBuffer = 3,  // the system refused a buffer address (EFAULT)
};

class TcpAcceptNotifier {
 public:
  virtual ~TcpAcceptNotifier() = default;
  // A new connection (result 0, its CPID and {local, remote}), or a
  // failure of the listening socket (CPID 0 and the listening record's
  // ConnID).
  virtual void on_tcp_accept(int result, uint64_t cpid, const ConnID& conn) = 0;
};

class TcpConnect3CtxNotifier {
 public:
  virtual ~TcpConnect3CtxNotifier() = default;
  virtual void on_tcp_connect_3ctx(int result, uint64_t cpid, const ConnID& conn, uint64_t ctx1, uint64_t ctx2,
                                   uint64_t ctx3) = 0;
};

// No operation of the layer issues a disconnect; kept for the ports' faces.
class TcpDisconnect3CtxNotifier {
 public:
  virtual ~TcpDisconnect3CtxNotifier() = default;
  virtual void on_tcp_disconnect_3ctx(int result, uint64_t cpid, const ConnID& conn, uint64_t ctx1, uint64_t ctx2,
                                      uint64_t ctx3) = 0;
};

class TcpWritev4CtxNotifier {
 public:
  virtual ~TcpWritev4CtxNotifier() = default;
  virtual void on_tcp_writev_4ctx(int result, uint64_t cpid, const ConnID& conn, const GMBUF* bufs, uint32_t count,
                                  uint32_t bytes, uint64_t ctx1, uint64_t ctx2, uint64_t ctx3, uint64_t ctx4) = 0;
};

class TcpReadv3CtxNotifier {
 public:
  virtual ~TcpReadv3CtxNotifier() = default;
  virtual void on_tcp_readv_3ctx(int result, uint64_t cpid, const ConnID& conn, const GMBUF* bufs, uint32_t count,
                                 uint32_t bytes, uint64_t ctx1, uint64_t ctx2, uint64_t ctx3) = 0;
};

// The user's side of a TCP completion port.
class TcpConnectNotifier {
 public:
  virtual ~TcpConnectNotifier() = default;
  virtual void on_tcp_connect(int result, uint64_t cpid, const ConnID& conn, uint64_t ctx1, uint64_t ctx2) = 0;
};

class TcpWritevNotifier {
 public:
  virtual ~TcpWritevNotifier() = default;
  virtual void on_tcp_writev(int result, uint64_t cpid, const ConnID& conn, const GMBUF* bufs, uint32_t count,
                             uint32_t bytes, uint64_t ctx1, uint64_t ctx2) = 0;
};

class TcpReadvNotifier {
 public:
  virtual ~TcpReadvNotifier() = default;
  virtual void on_tcp_readv(int result, uint64_t cpid, const ConnID& conn, const GMBUF* bufs, uint32_t count,
                            uint32_t bytes, uint64_t ctx1, uint64_t ctx2) = 0;
};

}  // namespace aio
