// The UDP side of the layer: the notifier interfaces, the per-handle
// record of a bound datagram socket, and the operators that receive and
// send one datagram per request. Each request is answered exactly once on
// a worker of the completion port (a failure found while issuing becomes a
// notice), with 0 or -100.
//
// A datagram longer than the receive buffers is a failure (-100, the bytes
// that fit reported), never a silently cut message; so is a datagram of no
// bytes. set_completion_port() comes before any request; the port must
// outlive every request. Requests may come from any thread.
#pragma once

#include <cstdint>

#include "base/gmhelper/gm_addr_ex.h"
#include "base/gmhelper/log_rate_limit.h"
#include "evmodel/aio/operator_base.h"
#include "evmodel/include/gm_buf.h"

namespace aio {

enum UdpResult : int { kUdpSuccess = 0, kUdpFailure = -100 };

class UdpReadvNotifier {
 public:
  virtual ~UdpReadvNotifier() = default;
  // `address`: the sender (empty on failure).
  virtual void on_udp_readv(int result, uint64_t cpid, const GMAddrEx& address, const GMBUF* bufs, uint32_t count,
                            uint32_t bytes, uint64_t ctx1, uint64_t ctx2) = 0;
};

class UdpWritevNotifier {
 public:
  virtual ~UdpWritevNotifier() = default;
  // `address`: the destination.
  virtual void on_udp_writev(int result, uint64_t cpid, const GMAddrEx& address, const GMBUF* bufs, uint32_t count,
                             uint32_t bytes, uint64_t ctx1, uint64_t ctx2) = 0;
};

// A bound datagram socket: its local address (with the bound port).
class UdpPerHandle : public BasePerHandle {
 public:
  GMAddrEx local;
};

class UdpOperatorBase : public OperatorBase {
 public:
  // Nothing to do: a datagram operation that ends late harms nobody.
  void on_timeout(BasePerHandle*, PerIO*) override {}
};

class UdpReadOperator : public UdpOperatorBase {
 public:
  ~UdpReadOperator() override { stop_check(); }
  // Receives one datagram into the buffers (at most 20).
  void asyn_readv(UdpReadvNotifier* notifier, uint64_t cpid, const GMBUF* bufs, uint32_t count, uint64_t ctx1,
                  uint64_t ctx2);
  void on_operator_complete(bool bSuc, BasePerHandle* key, PerIO* pio) override;

 private:
  LogRateLimit truncated_log_{5, 10000};  // datagrams longer than the buffers
};

class UdpWriteOperator : public UdpOperatorBase {
 public:
  ~UdpWriteOperator() override { stop_check(); }
  // Sends the buffers (at most 20) as one datagram to `destination`.
  void asyn_writev(UdpWritevNotifier* notifier, uint64_t cpid, const GMAddrEx& destination, const GMBUF* bufs,
                   uint32_t count, uint64_t ctx1, uint64_t ctx2);
  void on_operator_complete(bool bSuc, BasePerHandle* key, PerIO* pio) override;
};

}  // namespace aio
