// The remote posting operations of sessions.
#include <arpa/inet.h>

#include <cstring>

#include "platform/clock.h"
#include "update/legacymodel/manager.h"
#include "update/legacymodel/sender.h"
#include "update/legacymodel/session.h"
#include "update/legacymodel/tcp_processor.h"
#include "update/legacymodel/udp_processor.h"

namespace legacymodel {

namespace {

constexpr uint32_t kNoSender = 10;
constexpr uint32_t kNotUdpOrTcp = 11;
constexpr uint32_t kBadAddress = 27;
constexpr uint32_t kMaxUdpBody = 2020;
constexpr uint32_t kMaxTcpBody = 2064;  // the frame limit (2026) refuses more, later
constexpr int32_t kProtocolUdp = 1;
constexpr int32_t kProtocolTcp = 2;

// Returns a message with one reference, which the caller must release, or null without memory. The
// body is only pointed to, not copied, so the caller's bytes must stay valid until a transport has
// serialised them. Null data counts as an empty body whatever length says.
PostMsgContext* make_message(Session* poster, uint32_t dst_sid, uint32_t msg_id, const void* data, uint32_t length,
                             uint8_t reliable, int32_t timeout_ms, int32_t report_flags, ContextObject* context) {
  PostMsgContext* message = PostMsgContext::Create();
  if (message == nullptr) return nullptr;
  message->timeout_ms = uint32_t(timeout_ms);
  message->reliable = reliable;
  message->report_flags = report_flags;
  message->created = plat::wall_clock_ms();
  message->msg.head.msg_id = msg_id;
  // Without a posting session the source id is 0.
  message->msg.head.src_sid = poster ? poster->GetSessionID() : 0;
  message->msg.head.dst_sid = dst_sid;
  message->msg.body_kind = BodyKind::kBytes;
  message->msg.bytes = static_cast<const uint8_t*>(data);
  message->msg.length = data ? length : 0;
  message->context = context;
  return message;
}

}  // namespace

// Makes every check before anything is allocated, then wraps the arguments in a message, creates a
// sender for the address and returns what its AsynSendEx reports.
uint32_t PostMsgBaseSession::PostRemoteMsg(const AddressRecord& address, uint32_t dst_sid, uint32_t msg_id,
                                           const void* data, uint32_t length, uint8_t reliable, int32_t timeout_ms,
                                           int32_t report_flags, int32_t protocol, ContextObject* context,
                                           uint32_t local_ip, uint16_t local_port) {
  if (AsynManager::Instance().state() != AsynManager::kRunning) return kErrNotRunning;
  if (!address.valid()) return kBadAddress;
  // Results of this process (ids 3000 and above) never travel.
  if (msg_id >= kFirstLocalOnlyMsgId) return kNotUdpOrTcp;
  // Any protocol value other than 2 is handled as UDP.
  const bool tcp = protocol == kProtocolTcp;
  // A body of 2050 bytes passes here for TCP but is refused with kErrTooLong for UDP.
  if (length > (tcp ? kMaxTcpBody : kMaxUdpBody)) return kErrTooLong;
  // TCP goes to the second pair of the record, UDP to the first.
  const char* text = tcp ? address.ip2 : address.ip1;
  const uint16_t port = tcp ? address.port2 : address.port1;
  const size_t n = strnlen(text, sizeof address.ip1);
  in_addr remote_ip{};
  // valid() is content with either pair, so the one this protocol uses is checked again: a record
  // with only the first pair filled passes valid() but ends here with kBadAddress when posted over
  // TCP. inet_pton returns 1 only for a well-formed dotted address.
  if (n == 0 || n >= sizeof address.ip1 || port == 0 ||
      inet_pton(AF_INET, std::string(text, n).c_str(), &remote_ip) != 1)
    return kBadAddress;
  Session* poster = GetSession();
  PostMsgContext* message =
      make_message(poster, dst_sid, msg_id, data, length, reliable, timeout_ms, report_flags, context);
  if (message == nullptr) return kErrNoMemory;
  message->address = address;
  message->protocol = tcp ? kProtocolTcp : kProtocolUdp;
  message->local_ip = local_ip;
  message->local_port = local_port;
  // Stays as the result when the sender below cannot be allocated.
  uint32_t result = kErrNoMemory;
  if (tcp) {
    if (auto* sender = new (std::nothrow) TCPSender(ntohl(remote_ip.s_addr), port, local_ip, local_port)) {
      message->sender = sender;
      result = sender->AsynSendEx(message, poster);
    }
  } else {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr = remote_ip;
    if (auto* sender = new (std::nothrow) UDPSender(local_ip, local_port, remote)) {
      message->sender = sender;
      result = sender->AsynSendEx(message, poster);
    }
  }
  // Drops the reference from make_message on success and failure alike; from here the message
  // lives only as long as someone else holds one.
  message->Release();
  return result;
}

// Posts through an existing sender, whose own protocol, not an argument, selects the length limit
// and the transport.
uint32_t PostMsgBaseSession::PostRemoteMsgBySender(ISender* sender, uint32_t dst_sid, uint32_t msg_id,
                                                   const void* data, uint32_t length, uint8_t reliable,
                                                   int32_t timeout_ms, int32_t report_flags, ContextObject* context) {
  if (AsynManager::Instance().state() != AsynManager::kRunning) return kErrNotRunning;
  if (sender == nullptr) return kNoSender;
  const int protocol = sender->GetProtocol();
  // Must come before the casts below, which take every sender that is not UDP for a TCPSender.
  if (protocol != kProtocolUdp && protocol != kProtocolTcp) return kNotUdpOrTcp;
  if (msg_id >= kFirstLocalOnlyMsgId) return kNotUdpOrTcp;
  if (length > (protocol == kProtocolUdp ? kMaxUdpBody : kMaxTcpBody)) return kErrTooLong;
  Session* poster = GetSession();
  PostMsgContext* message =
      make_message(poster, dst_sid, msg_id, data, length, reliable, timeout_ms, report_flags, context);
  if (message == nullptr) return kErrNoMemory;
  // The address record and local address keep their empty defaults on this path, so this flag
  // tells the two kinds of post apart.
  message->posted_through_sender = 1;
  message->protocol = protocol;
  message->sender = sender;
  const uint32_t result = protocol == kProtocolUdp ? static_cast<UDPSender*>(sender)->AsynSendEx(message, poster)
                                                   : static_cast<TCPSender*>(sender)->AsynSendEx(message, poster);
  message->Release();
  return result;
}

}  // namespace legacymodel
