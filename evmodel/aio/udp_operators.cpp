/*
 * Issues datagram receives and sends and turns their completions into notifier calls. A request
 * borrows the socket's record by cpid, fills a per-operation object and hands it to the proactor;
 * on_operator_complete later gets that object back, judges the outcome, calls the notifier and
 * releases the object. A request that cannot be issued takes the other path, through
 * answer_failure, so the caller hears of it through the same notifier.
 */
#include "evmodel/aio/udp_operators.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/gmhelper/gm_clock.h"
#include "evmodel/aio/addr_convert.h"
#include "evmodel/aio/aio_log.h"
#include "evmodel/aio/buffer_notice.h"
#include "platform/proactor.h"
#include "platform/tcp_peer.h"

namespace aio {

namespace {

// on_operator_complete casts to this type without a check, so the read operator may issue no other
// kind of operation.
struct UdpRecvPerIO : PerIO {
  UdpReadvNotifier* notifier = nullptr;
};
struct UdpSendPerIO : PerIO {
  UdpWritevNotifier* notifier = nullptr;
  // Kept in the caller's form, to be handed back with the result.
  GMAddrEx destination;
};

// The answer of a request that failed before reaching the system: a
// notice, or at once when there is no memory even for that.
template <typename Notifier>
void answer_failure(OperatorBase& op, Notifier* notifier, uint64_t cpid, bool known, const GMAddrEx& address,
                    const GMBUF* bufs, uint32_t count, uint64_t ctx1, uint64_t ctx2) {
  const uint64_t ctx[] = {ctx1, ctx2};
  // With an unknown socket the second id is 0, while the caller's own cpid is still passed for the
  // answer. If posting fails, the notifier runs inside the asyn_ call, on the caller's thread, and
  // is told 0 bytes.
  if (!post_answer(op, notifier, kUdpFailure, cpid, known ? cpid : 0, address, bufs, count, ctx, 2))
    answer(notifier, kUdpFailure, cpid, address, bufs, count, 0, ctx);
}

}  // namespace

void UdpReadOperator::asyn_readv(UdpReadvNotifier* notifier, uint64_t cpid, const GMBUF* bufs, uint32_t count,
                                 uint64_t ctx1, uint64_t ctx2) {
  constexpr const char* kFunction = "aio::UdpReadOperator::asyn_readv";
  // An operator without a port ends up with an empty record, just like an unknown cpid. The smart
  // pointer keeps the record alive while the request is being issued.
  GMEmbedSmartPtr<BasePerHandle> record = port_ ? port_->borrow(cpid) : GMEmbedSmartPtr<BasePerHandle>();
  if (!record) {
    AIO_LOG(3, kFunction, "Fail to borrow the per-handle data by CPID %llu", static_cast<unsigned long long>(cpid));
  } else if (count > plat::kMaxIoBuffers) {
    // Too many buffers fail the whole request; the list is not shortened to fit.
    AIO_LOG(3, kFunction, "Fail to read. LastError %u", static_cast<unsigned>(EINVAL));
  } else if (auto* pio = new (std::nothrow) UdpRecvPerIO; !pio) {
    AIO_LOG(3, kFunction, "Fail to new TcpRecvPerIO");
  } else {
    const uint64_t ctx[] = {ctx1, ctx2};
    // Everything must be filled in before receive_from: a worker may complete and release the
    // object before that call returns, so it is not touched afterwards.
    pio->notifier = notifier;
    pio->set_buffers(bufs, count);
    begin_operation(*pio, *record, ctx, 2);
    port_->proactor()->receive_from(*record->io, *pio);
    return;
  }
  answer_failure<UdpReadvNotifier>(*this, notifier, cpid, bool(record), GMAddrEx(),
                                   bufs, count, ctx1, ctx2);
}

namespace {

// A datagram from a loopback address counts only when its socket runs as
// our user; other machines' datagrams are the protocol's to judge.
bool admitted(BasePerHandle& record, const plat::SocketAddress& from) {
  // Only IPv4 senders are checked; other families pass.
  if (from.family() != AF_INET) return true;
  sockaddr_in sender{};
  std::memcpy(&sender, from.get(), sizeof sender);
  // Starts as false, so a check that did not get to run refuses the datagram.
  bool admit = false;
  plat::Proactor::with_socket(*record.io, [&](int fd) {
    admit = plat::admit_udp_sender(fd, sender);
    return plat::Error{};
  });
  return admit;
}

}  // namespace

void UdpReadOperator::on_operator_complete(bool bSuc, BasePerHandle* key, PerIO* io) {
  auto* pio = static_cast<UdpRecvPerIO*>(io);
  pio->m_offset = static_cast<uint32_t>(pio->transferred);
  int result = kUdpSuccess;
  // Filled in only when every check below passes, so a failure reports an empty sender. The byte
  // count is reported as it is even then, so a notifier must go by the result and not by the
  // bytes.
  GMAddrEx sender;
  if (pio->truncated) {
    // A peer can send these as fast as it likes: logged at a bounded rate.
    uint64_t held = 0;
    // `held` receives the number of messages suppressed so far, which the next logged line
    // reports.
    if (truncated_log_.allow(GMMonotonicMs(), held))
      AIO_LOG(3, "aio::UdpReadOperator::on_operator_complete",
              "The datagram from %s is longer than the buffers (%u bytes): dropped (%llu more not logged)",
              to_addr_ex(pio->address).toText().c_str(), pio->m_bufLen, static_cast<unsigned long long>(held));
    result = kUdpFailure;
  } else if (pio->m_offset == 0 || !bSuc) {
    // A datagram of no bytes lands here even when bSuc is true.
    AIO_LOG(3, "aio::UdpReadOperator::on_operator_complete", "trans_byte=%u, bSuc=%d.LastError %u.", pio->m_offset,
            bSuc ? 1 : 0, static_cast<unsigned>(pio->error));
    result = kUdpFailure;
  } else if (!admitted(*key, pio->address)) {
    AIO_LOG(2, "aio::UdpReadOperator::on_operator_complete",
            "The datagram from %s comes from a loopback socket of another user: dropped",
            to_addr_ex(pio->address).toText().c_str());
    result = kUdpFailure;
  } else {
    sender = to_addr_ex(pio->address);
  }
  // The notifier is called only if remove_operation agrees, but the release below happens either
  // way.
  if (remove_operation(pio))
    pio->notifier->on_udp_readv(result, key->cpid, sender, pio->bufs, pio->buffer_count, pio->m_offset, pio->ctx[0],
                                pio->ctx[1]);
  pio->Release();
}

void UdpWriteOperator::asyn_writev(UdpWritevNotifier* notifier, uint64_t cpid, const GMAddrEx& destination,
                                   const GMBUF* bufs, uint32_t count, uint64_t ctx1, uint64_t ctx2) {
  constexpr const char* kFunction = "aio::UdpWriteOperator::asyn_writev";
  GMEmbedSmartPtr<BasePerHandle> record = port_ ? port_->borrow(cpid) : GMEmbedSmartPtr<BasePerHandle>();
  if (!record) {
    AIO_LOG(3, kFunction, "fail to borrow the per-handle data by CPID %llu", static_cast<unsigned long long>(cpid));
  } else if (count > plat::kMaxIoBuffers) {
    AIO_LOG(3, kFunction, "Fail to WSASendTo. LastError %u", static_cast<unsigned>(EINVAL));
  } else if (auto* pio = new (std::nothrow) UdpSendPerIO; !pio) {
    AIO_LOG(3, kFunction, "fail to new ArrayPerIo");
  } else {
    const uint64_t ctx[] = {ctx1, ctx2};
    pio->notifier = notifier;
    pio->destination = destination;
    pio->set_buffers(bufs, count);
    // The system needs the destination in socket form; the copy above stays for the notifier.
    pio->address = to_socket_address(destination);
    begin_operation(*pio, *record, ctx, 2);
    port_->proactor()->send_to(*record->io, *pio);
    return;
  }
  // Unlike a failed read, which has no sender to name, a failed send gives its destination back.
  answer_failure<UdpWritevNotifier>(*this, notifier, cpid, bool(record), destination,
                                    bufs, count, ctx1, ctx2);
}

void UdpWriteOperator::on_operator_complete(bool bSuc, BasePerHandle* key, PerIO* io) {
  auto* pio = static_cast<UdpSendPerIO*>(io);
  pio->m_offset = static_cast<uint32_t>(pio->transferred);
  int result = kUdpSuccess;
  // A datagram goes out whole or not at all, so 13 bytes sent of 13 is a success and any other
  // count a failure. An empty message passes, 0 being equal to 0, as long as bSuc holds.
  if (!bSuc || pio->m_offset != pio->m_bufLen) {
    AIO_LOG(3, "aio::UdpWriteOperator::on_operator_complete", "pio->m_offset %u != pio->m_bufLen %u, bSuc %d LastError %u",
            pio->m_offset, pio->m_bufLen, bSuc ? 1 : 0, static_cast<unsigned>(pio->error));
    result = kUdpFailure;
  }
  if (remove_operation(pio))
    pio->notifier->on_udp_writev(result, key->cpid, pio->destination, pio->bufs, pio->buffer_count, pio->m_offset,
                                 pio->ctx[0], pio->ctx[1]);
  pio->Release();
}

}  // namespace aio
