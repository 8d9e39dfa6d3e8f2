// The deferred answer of a send or receive (TCP or UDP) that failed before
// (or instead of) reaching the system, or timed out: run once on a worker
// of the completion port, then deleted. Private to the operators.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>

#include "evmodel/aio/aio_records.h"
#include "evmodel/aio/operator_base.h"
#include "evmodel/aio/tcp_notifiers.h"
#include "evmodel/aio/udp_operators.h"

namespace aio {

// One overload per notifier: the answer with `bytes` and the contexts the
// notifier takes from `ctx`.
inline void answer(TcpWritev4CtxNotifier* notifier, int result, uint64_t cpid, const ConnID& conn, const GMBUF* bufs,
                   uint32_t count, uint32_t bytes, const uint64_t* ctx) {
  notifier->on_tcp_writev_4ctx(result, cpid, conn, bufs, count, bytes, ctx[0], ctx[1], ctx[2], ctx[3]);
}
inline void answer(TcpReadv3CtxNotifier* notifier, int result, uint64_t cpid, const ConnID& conn, const GMBUF* bufs,
                   uint32_t count, uint32_t bytes, const uint64_t* ctx) {
  notifier->on_tcp_readv_3ctx(result, cpid, conn, bufs, count, bytes, ctx[0], ctx[1], ctx[2]);
}
inline void answer(UdpReadvNotifier* notifier, int result, uint64_t cpid, const GMAddrEx& address, const GMBUF* bufs,
                   uint32_t count, uint32_t bytes, const uint64_t* ctx) {
  notifier->on_udp_readv(result, cpid, address, bufs, count, bytes, ctx[0], ctx[1]);
}
inline void answer(UdpWritevNotifier* notifier, int result, uint64_t cpid, const GMAddrEx& address, const GMBUF* bufs,
                   uint32_t count, uint32_t bytes, const uint64_t* ctx) {
  notifier->on_udp_writev(result, cpid, address, bufs, count, bytes, ctx[0], ctx[1]);
}

// `Peer`: the ConnID of a TCP request, the address of a UDP one.
template <typename Notifier, typename Peer>
struct BufferNotice : CustomizedTask {
  Notifier* notifier = nullptr;
  int result = 0;
  uint64_t cpid = 0;
  Peer peer;
  GMBUF bufs[plat::kMaxIoBuffers];
  uint32_t count = 0;
  uint64_t ctx[4] = {};
  void run() override {
    answer(notifier, result, cpid, peer, bufs, count, 0, ctx);
    delete this;
  }
};

// Posts the answer (no bytes) on the lane of `lane` (0: any worker). false:
// no memory for it, nothing posted; the caller decides whether to answer at
// once. `bufs` (null allowed) are copied, at most kMaxIoBuffers of them;
// `contexts` of `ctx` (at most 4).
template <typename Notifier, typename Peer>
bool post_answer(OperatorBase& op, Notifier* notifier, int result, uint64_t cpid, uint64_t lane, const Peer& peer,
                 const GMBUF* bufs, uint32_t count, const uint64_t* ctx, int contexts) {
  auto* notice = new (std::nothrow) BufferNotice<Notifier, Peer>;
  if (!notice) return false;
  notice->notifier = notifier;
  notice->result = result;
  notice->cpid = cpid;
  notice->peer = peer;
  notice->count = bufs ? std::min(count, plat::kMaxIoBuffers) : 0;
  std::copy(bufs, bufs + notice->count, notice->bufs);
  std::copy(ctx, ctx + std::min(contexts, 4), notice->ctx);
  op.post_notice(notice, lane);
  return true;
}

}  // namespace aio
