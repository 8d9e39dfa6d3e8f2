/*
 * Carries the model's messages as UDP datagrams over sockets kept in a table by local address. A
 * posted message becomes a datagram handed to the completion port; its completion returns through
 * UDPProc, which also takes in received datagrams and turns both into session events. A reliable
 * message waits in acks_ under its sequence number until an acknowledgement, a failure or the end
 * of its resends takes it out, and whoever takes it owns its references. Operation records own
 * references to their stream, message and socket item, so these last as long as the operation.
 */
#include "update/legacymodel/udp_processor.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

#include "base/gmhelper/gm_clock.h"
#include "evmodel/datagram_header.h"
#include "evmodel/msg_head.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/tcp_peer.h"
#include "update/legacymodel/inet_address.h"
#include "update/legacymodel/lm_log.h"
#include "update/legacymodel/manager.h"
#include "update/legacymodel/session.h"

namespace legacymodel {

namespace {

// Numbers start at 1, which leaves 0 in default_sn_ to mean that there is no default socket.
std::atomic<uint32_t> item_counter{0};

uint32_t now_seconds() { return uint32_t(plat::wall_clock_ms() / 1000); }

std::string ip_text(uint32_t host_ip) {
  char text[16] = {};
  in_addr address{};
  address.s_addr = htonl(host_ip);
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// The resend waits of a count-limited message: 200 ms x transmissions,
// after each of the first five; the sixth ends it. What a sender can
// resend within, in all, and a margin for timer lateness.
uint64_t resend_window_ms() {
  const uint64_t step = kResendStep.ms();
  return step * (1 + 2 + 3 + 4 + 5);
}

}  // namespace

uint32_t next_socket_item_sn() { return item_counter.fetch_add(1, std::memory_order_relaxed) + 1; }

void UdpSocketItem::Release() {
  if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

bool UdpSocketItem::IsOpen() const { return handle && plat::Proactor::is_open(*handle); }

// One UDP operation: a send (data or acknowledgement) or a receive.
struct UDPIOProcess::UDPIOData : PerIO {
  UDPIOData() : PerIO(kUdp) {}
  // Deleting a record gives back the references it holds, so an error path after they are stored
  // needs only the delete.
  ~UDPIOData() override {
    if (stream) stream->Release();
    if (message) message->Release();
    if (item) item->Release();
  }
  MemStream* stream = nullptr;         // the datagram; one reference
  PostMsgContext* message = nullptr;   // sends of a message; one reference
  UdpSocketItem* item = nullptr;       // one reference
  // Reliable sends.
  uint32_t sn = 0;
  // Wall clock in ms at creation. Together with limit it decides when a time-limited message ends;
  // transmissions decides it for a count-limited one.
  uint64_t first_send = 0;
  uint32_t limit = kUnlimited;
  uint32_t transmissions = 0;
};

// The sequence starts from the clock in seconds, so a process started again does not normally
// reuse numbers that peers still hold as received keys.
UDPIOProcess::UDPIOProcess(CompletationPortControler& port, AsynManager& manager)
    : IOProcessor(port), manager_(manager), sequence_(uint32_t(std::time(nullptr))) {}

UDPIOProcess::~UDPIOProcess() { PopAndCloseAllSocketFromTheTable(); }

bool UDPIOProcess::Init() {
  running_.store(true, std::memory_order_release);
  LM_LOG(writeMessage, kLogUdp, "UDPIOProcess::Init");
  return true;
}

void UDPIOProcess::SetTimerPool(GMQuickTimer* pool) {
  std::lock_guard<std::mutex> guard(timer_lock_);
  resend_.set(pool);
}

// With a step of 200 ms: 200 x 15 = 3000 ms of resends plus 1000, so a key is kept for 4000 ms. A
// shorter time could let a late resend through as a new message.
uint64_t UDPIOProcess::KeyKeepMs() { return resend_window_ms() + 1000; }

// The address is written in both cases; the result tells whether a default exists. default_sn_
// decides that, because IP 0 is also a valid local address.
bool UDPIOProcess::DefaultAddress(uint32_t* ip, uint16_t* port) {
  std::shared_lock<std::shared_mutex> guard(default_lock_);
  *ip = default_ip_;
  *port = default_port_;
  return default_sn_ != 0;
}

size_t UDPIOProcess::socket_count() {
  std::shared_lock<std::shared_mutex> guard(table_lock_);
  return items_.size();
}

size_t UDPIOProcess::pending_ack_count() {
  std::lock_guard<std::mutex> guard(ack_lock_);
  return acks_.size();
}

size_t UDPIOProcess::recv_key_count() {
  std::lock_guard<std::mutex> guard(keys_lock_);
  return keys_.size();
}

// Finds or opens the socket and makes it the default either way; kUdpDefaultExisted tells only
// that it was in the table before. allow_unset is passed because the first default may be 0 for
// both address and port.
uint32_t UDPIOProcess::SetDefaultIPPort(uint32_t ip, uint16_t port) {
  UdpSocketItem* item = nullptr;
  const int32_t found = FindSocketIfNotThenCreateNewOne(ip, port, &item, true);
  if (found < 0) {
    LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::SetDefaultIPPort() 设置默认地址失败");
    return kUdpSetDefaultFailed;
  }
  {
    std::unique_lock<std::shared_mutex> guard(default_lock_);
    // Taken from the item, not the arguments: for port 0 the item holds the port the system chose.
    default_ip_ = item->local_ip;
    default_port_ = item->local_port;
    default_sn_ = item->sn;
  }
  item->Release();
  LM_LOG(writeMessage, kLogUdp, "UDPIOProcess::SetDefaultIPPort() 设置默认地址成功 ,ec:%d", found);
  return found == 2 ? kOk : kUdpDefaultExisted;
}

// Opens, binds and registers a socket and returns it with one reference, or null after closing
// what it opened. Filing it in the table is left to the caller.
UdpSocketItem* UDPIOProcess::CreateANewUdpSocket(uint32_t ip, uint16_t port) {
  plat::Error error;
  const int fd = plat::open_socket(AF_INET, SOCK_DGRAM, error);
  const std::string text = ip_text(ip);
  if (fd < 0) {
    LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::CreateANewUdpSocket() 创建UDP Socket失败，IP=%s Port=%u.", text.c_str(),
           unsigned(port));
    return nullptr;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(ip);
  local.sin_port = htons(port);
  if (plat::bind_socket(fd, to_socket_address(local))) {
    LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::CreateANewUdpSocket() 绑定UDP Socket端口失败，IP=%s Port=%u.",
           text.c_str(), unsigned(port));
    plat::close_socket(fd);
    return nullptr;
  }
  LM_LOG(writeDebug, kLogUdp, "UDPIOProcess::CreateANewUdpSocket() 创建绑定UDP Socket成功，IP=%s Port=%u.", text.c_str(),
         unsigned(port));
  auto* item = new (std::nothrow) UdpSocketItem;
  if (item == nullptr) {
    LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::FindSocketIfNotThenCreateNewOne() 创建UDP_SOCKET_ITEM失败，IP=%s Port=%u.",
           text.c_str(), unsigned(port));
    plat::close_socket(fd);
    return nullptr;
  }
  item->AddRef();
  item->sn = next_socket_item_sn();
  plat::SocketAddress bound;
  plat::local_address(fd, bound);
  // Asked of the system after the bind, since a request for port 0 gets its real port only there.
  const sockaddr_in actual = from_socket_address(bound);
  item->local_ip = ntohl(actual.sin_addr.s_addr);
  item->local_port = ntohs(actual.sin_port);
  item->last_use = now_seconds();
  plat::set_buffer_size(fd, plat::SocketBuffer::send, 0x200000);
  plat::set_buffer_size(fd, plat::SocketBuffer::receive, 0x200000);
  item->fd = fd;
  item->handle = port_.Bind(fd, item->sn);
  if (!item->handle) {
    LM_LOG(writeWarning, kLogUdp,
           "UDPIOProcess::FindSocketIfNotThenCreateNewOne() 创建的UDP_SOCKET_ITEM和完成端口绑定失败，IP=%s Port=%u.",
           text.c_str(), unsigned(port));
    // Without a handle the port cannot close the descriptor, so it is closed here; Release then
    // drops the only reference.
    plat::close_socket(fd);
    item->Release();
    return nullptr;
  }
  return item;
}

int32_t UDPIOProcess::FindSocketIfNotThenCreateNewOne(uint32_t ip, uint16_t port, UdpSocketItem** out,
                                                      bool allow_unset) {
  {
    std::shared_lock<std::shared_mutex> guard(default_lock_);
    if (ip == 0 && port == 0 && default_sn_ != 0) {
      ip = default_ip_;
      port = default_port_;
    } else {
      if (ip == 0 && default_sn_ != 0) ip = default_ip_;
      if (port == 0 && default_sn_ != 0) port = default_port_;
    }
  }
  if (ip == 0 && port == 0 && !allow_unset) {
    LM_LOG(writeWarning, kLogUdp,
           "UDPIOProcess::FindSocketIfNotThenCreateNewOne() 系统还没有指定的默认端口或者默认端口失效，创建Socket失败。");
    return -1;
  }
  // Held from the lookup to the insertion, so two threads asking for one address cannot both miss
  // it and try to bind it twice. The table lock is taken only briefly, so readers do not wait
  // while a socket opens.
  std::lock_guard<std::mutex> creating(create_lock_);
  {
    std::shared_lock<std::shared_mutex> guard(table_lock_);
    auto it = items_.find({ip, port});
    if (it != items_.end()) {
      it->second->AddRef();
      *out = it->second;
      return 1;
    }
  }
  UdpSocketItem* item = CreateANewUdpSocket(ip, port);
  if (item == nullptr) return -1;
  {
    std::unique_lock<std::shared_mutex> guard(table_lock_);
    // An item bound to port 0 is filed under the address it got.
    items_[{item->local_ip, item->local_port}] = item;
    item->AddRef();
  }
  const std::string text = ip_text(item->local_ip);
  LM_LOG(writeMessage, kLogUdp, "UDPIOProcess::FindSocketIfNotThenCreateNewOne() 创建了一个新的UDP_SOCKET_ITEM，IP=%s Port=%u.",
         text.c_str(), unsigned(item->local_port));
  // The first receive must be under way, or nothing would be read from the socket. On failure both
  // references go: the table's in the pop, the caller's below.
  if (PostRecvPerIO(item) != 0) {
    LM_LOG(writeWarning, kLogUdp,
           "UDPIOProcess::FindSocketIfNotThenCreateNewOne() 新创建的SocketItem(ip=%s,port=%u),由于第一次投递接收失败被删除",
           text.c_str(), unsigned(item->local_port));
    PopAndCloseSocketFromTheTable(item);
    item->Release();
    return -1;
  }
  *out = item;
  return 2;
}

// Starts one receive. The record owns a fresh buffer and a reference to the item, so both last
// until the completion arrives; RecvPerIOProc then starts the next one.
uint32_t UDPIOProcess::PostRecvPerIO(UdpSocketItem* item) {
  auto* record = new (std::nothrow) UDPIOData;
  if (record == nullptr) {
    LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::PostRecvPerIO() 创建UDPIOData失败");
    return kUdpNoRecord;
  }
  // 1 routes the completion to RecvPerIOProc; send records leave the field alone and come back as
  // 0.
  record->operation = 1;
  record->created = plat::wall_clock_ms();
  record->stream = MemStream::Create(kMaxDatagram);
  if (record->stream == nullptr) {
    LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::PostRecvPerIO() 创建MemStream失败");
    delete record;
    return kUdpNoRecord;
  }
  item->AddRef();
  record->item = item;
  record->buffers[0] = {record->stream->data(), kMaxDatagram};
  record->buffer_count = 1;
  const uint32_t result = port_.Recv(*item->handle, record);
  if (result != 0) {
    LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::PostRecvPerIO() 投递完成端口失败,错误码%d", int(result));
    delete record;
  }
  return result;
}

uint32_t UDPIOProcess::SendMsg(const sockaddr_in& to, UdpSocketItem* item, PostMsgContext* message, Session* poster) {
  if (item == nullptr) {
    LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::SendMsg() 输入参数SocketItem为NULL.");
    return kUdpNoItem;
  }
  if (message == nullptr) {
    LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::SendMsg() 输入参数SptrPostMsgContext为NULL.");
    return kUdpNoMessage;
  }
  item->last_use = now_seconds();
  return message->reliable ? ReliableSendMsg(to, item, message, poster) : UnReliableSendMsg(to, item, message, poster);
}

namespace {

// The datagram of a message: header (plain or reliable) and the
// serialised message; null with *code set on failure.
MemStream* build_datagram(PostMsgContext* message, bool reliable, uint32_t sn, const char* function,
                          uint32_t* code) {
  // Only a byte body is written; with another kind, or a null pointer, the datagram carries the
  // head alone.
  const uint32_t body = message->msg.body_kind == BodyKind::kBytes && message->msg.bytes ? message->msg.length : 0;
  const size_t header = reliable ? evmodel::kReliableDatagramHeaderSize : evmodel::kPlainDatagramHeaderSize;
  const size_t total = header + evmodel::kMsgHeadSize + body;
  // For a plain message 8 + 16 + 2024 = 2048 bytes still fit; one body byte more is refused.
  if (total > kMaxDatagram) {
    LM_LOG(writeWarning, kLogUdp, "%s 输入的用户数据过大[%u Byte],超过了系统规定的长度%u Byte.", function, unsigned(total),
           unsigned(kMaxDatagram));
    *code = kUdpTooLarge;
    return nullptr;
  }
  MemStream* stream = MemStream::Create(total);
  if (stream == nullptr) {
    *code = kErrNoMemory;
    return nullptr;
  }
  evmodel::write_datagram_header(stream->data(), reliable, false, sn, total - header);
  if (serialize_msg(message->msg, stream->data() + header, total - header) < 0) {
    stream->Release();
    *code = kUdpSerialise;
    return nullptr;
  }
  stream->length = uint32_t(total);
  return stream;
}

}  // namespace

// A send of `stream` (its reference is taken over; the message keeps one
// as its send buffer) from `item` to `to`.
void UDPIOProcess::fill_send_record(UDPIOData* record, MemStream* stream, PostMsgContext* message,
                                    UdpSocketItem* item, Session* poster, const sockaddr_in& to) {
  stream->AddRef();
  if (message->send_buffer) message->send_buffer->Release();
  message->send_buffer = stream;
  record->stream = stream;
  message->AddRef();
  record->message = message;
  item->AddRef();
  record->item = item;
  record->session = poster;
  record->created = plat::wall_clock_ms();
  record->buffers[0] = {stream->data(), stream->length};
  record->buffer_count = 1;
  record->address = to_socket_address(to);
}

// Until fill_send_record has run, the stream must be released by hand; after it, deleting the
// record is enough. A return of 0 means the completion will bring the record to SendFinish.
uint32_t UDPIOProcess::UnReliableSendMsg(const sockaddr_in& to, UdpSocketItem* item, PostMsgContext* message,
                                         Session* poster) {
  uint32_t code = 0;
  MemStream* stream = build_datagram(message, false, 0, "UDPIOProcess::UnReliableSendMsg()", &code);
  if (stream == nullptr) return code;
  auto* record = new (std::nothrow) UDPIOData;
  if (record == nullptr) {
    LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::UnReliableSendMsg() 创建UDPIOData失败");
    stream->Release();
    return kErrNoMemory;
  }
  fill_send_record(record, stream, message, item, poster, to);
  const uint32_t result = port_.Send(*item->handle, record);
  if (result != 0) delete record;
  return result;
}

uint32_t UDPIOProcess::ReliableSendMsg(const sockaddr_in& to, UdpSocketItem* item, PostMsgContext* message,
                                       Session* poster) {
  const uint32_t sn = sequence_.fetch_add(1, std::memory_order_relaxed) + 1;
  uint32_t code = 0;
  MemStream* stream = build_datagram(message, true, sn, "UDPIOProcess::ReliableSendMsg()", &code);
  if (stream == nullptr) return code;
  auto* record = new (std::nothrow) UDPIOData;
  if (record == nullptr) {
    LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::ReliableSendMsg() 创建UDPIOData失败.");
    stream->Release();
    return kErrNoMemory;
  }
  fill_send_record(record, stream, message, item, poster, to);
  record->sn = sn;
  record->first_send = record->created;
  record->limit = message->timeout_ms;
  record->transmissions = 1;
  {
    std::lock_guard<std::mutex> guard(ack_lock_);
    if (acks_.count(sn) != 0) {
      LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::ReliableSendMsg() m_ackTable.push 失败：已经存在");
      delete record;
      return kUdpAckTableRefused;
    }
    // Entered before the send: the acknowledgement can be handled on another thread before Send
    // returns, and it would find nothing. The entry has its own references to message and poster.
    message->AddRef();
    if (poster) poster->AddRef();
    acks_[sn] = AckEntry{message, poster, to};
  }
  const uint32_t result = port_.Send(*item->handle, record);
  if (result != 0) {
    AckEntry entry;
    // The entry may be gone already; only the caller that takes it releases its references.
    if (TakeAck(sn, &entry)) {
      entry.message->Release();
      if (entry.poster) entry.poster->Release();
    }
    delete record;
  }
  return result;
}

// Finds and removes an entry under one lock, so an acknowledgement and a timer that race for it
// cannot both win. The references in the entry pass to the caller. from is null when the caller
// gives up by itself; otherwise address and port must equal the destination, or the entry stays.
bool UDPIOProcess::TakeAck(uint32_t sn, AckEntry* entry, const sockaddr_in* from) {
  std::lock_guard<std::mutex> guard(ack_lock_);
  auto it = acks_.find(sn);
  if (it == acks_.end()) return false;
  if (from && (from->sin_addr.s_addr != it->second.to.sin_addr.s_addr || from->sin_port != it->second.to.sin_port))
    return false;
  *entry = it->second;
  acks_.erase(it);
  return true;
}

// Only a snapshot: the entry can go right after it, so code that ends a message still has to go
// through TakeAck.
bool UDPIOProcess::HasAck(uint32_t sn) {
  std::lock_guard<std::mutex> guard(ack_lock_);
  return acks_.count(sn) != 0;
}

void UDPIOProcess::MakeSendResult(PostMsgContext* message, uint16_t code, SessionEvent* event) {
  make_send_result(message, 1, code, plat::wall_clock_ms(), event);
}

// Sends a bare 12-byte header with the reliable and ack bytes set. It has no entry in acks_ and is
// not resent: if it is lost, the peer's own resend brings another.
uint32_t UDPIOProcess::PostAckPerIO(UdpSocketItem* item, const sockaddr_in& to, uint32_t sn) {
  auto* record = new (std::nothrow) UDPIOData;
  if (record == nullptr) {
    LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::PostAckPerIO() 创建UDPIOData失败");
    return kUdpNoRecord;
  }
  record->stream = MemStream::Create(evmodel::kReliableDatagramHeaderSize);
  if (record->stream == nullptr) {
    LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::PostAckPerIO() 创建MemStream失败");
    delete record;
    return kErrNoMemory;
  }
  record->stream->length = uint32_t(evmodel::write_datagram_header(record->stream->data(), true, true, sn, 0));
  item->AddRef();
  record->item = item;
  record->sn = sn;
  record->buffers[0] = {record->stream->data(), record->stream->length};
  record->buffer_count = 1;
  record->address = to_socket_address(to);
  const uint32_t result = port_.Send(*item->handle, record);
  if (result != 0) {
    LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::PostAckPerIO() SocketItem[sn = %u]完成端口发送包失败,错误码%d.", item->sn,
           int(result));
    delete record;
  }
  return result;
}

// True for a key not held yet. A repeat returns at once and does not renew the key's age.
bool UDPIOProcess::InsertRecvKey(const RecvKey& key) {
  const uint64_t now = plat::wall_clock_ms();
  const uint64_t keep = KeyKeepMs();
  std::lock_guard<std::mutex> guard(keys_lock_);
  if (!keys_.insert(key).second) return false;
  key_ages_.emplace_back(now, key);
  // The queue is in order of arrival, so the search stops at the first key still young enough.
  // With 4000 ms to keep, a key from 10000 goes when a new one is inserted at 14001 or later.
  while (!key_ages_.empty() && key_ages_.front().first + keep < now) {
    keys_.erase(key_ages_.front().second);
    key_ages_.pop_front();
  }
  return true;
}

// Returns 1 for a received message and 0 for a send result, both described in *event with the
// record left to the caller. 2 means there is nothing to pass on; the record is then deleted or
// owned by the timer.
int32_t UDPIOProcess::UDPProc(PerIO* base, bool ok, SessionEvent* event, ISender** sender) {
  auto* record = static_cast<UDPIOData*>(base);
  if (record->operation == 1) return RecvPerIOProc(record, ok, event, sender);
  if (record->operation == 0) return SendFinish(record, ok, event);
  LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::UDPProc() 收到RecvPerIO但具体类型不能识别，相应的SocketItem[sn=%u].",
         record->item ? record->item->sn : 0);
  delete record;
  return 2;
}

int32_t UDPIOProcess::RecvPerIOProc(UDPIOData* record, bool ok, SessionEvent* event, ISender** sender) {
  UdpSocketItem* item = record->item;
  if (!ok && !record->truncated) {
    // The socket was closed (stop, or a failure elsewhere) or broke.
    if (item->IsOpen())
      LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::UDPProc() 收到RecvPerIO,相应的SocketItem[sn=%u]失效,被删除,错误类型:%d.",
             item->sn, record->error);
    PopAndCloseSocketFromTheTable(item);
    delete record;
    return 2;
  }
  item->last_use = now_seconds();
  // The next receive starts before this datagram is examined, so the dropping paths below need not
  // start one. If it fails, the socket is closed but the datagram in hand is still processed; the
  // record's reference keeps the item alive.
  if (PostRecvPerIO(item) != 0) {
    LM_LOG(writeWarning, kLogUdp,
           "UDPIOProcess::UDPProc() 收到RecvPerIO投递下一个RecvPerIO,相应的SocketItem[sn=%u]失效,被删除.", item->sn);
    PopAndCloseSocketFromTheTable(item);
  }
  const uint8_t* data = record->stream->data();
  const size_t length = record->transferred;
  const sockaddr_in from = from_socket_address(record->address);
  auto drop = [&] {
    // A peer can send these as fast as it likes: the log hears of them at
    // a bounded rate.
    uint64_t held = 0;
    if (bad_datagram_log_.allow(GMMonotonicMs(), held))
      LM_LOG(writeWarning, kLogUdp,
             "UDPIOProcess::RecvPerIOProc() 收到RecvPerIO，收到的包大小[%u Byte]或者内容错误，相应的SocketItem[sn=%u]. (%llu more not logged)",
             unsigned(length), item->sn, static_cast<unsigned long long>(held));
    delete record;
    return 2;
  };
  // A longer datagram was cut by the receive: it is dropped, the socket
  // stays (a peer must not be able to close our socket by sending one).
  if (record->truncated || length > kMaxDatagram) return drop();
  const evmodel::ParsedDatagram parsed = evmodel::parse_datagram(data, length);
  if (parsed.kind == evmodel::DatagramKind::kShort || parsed.kind == evmodel::DatagramKind::kBadLength) return drop();
  const uint16_t version = uint16_t(data[0] | (data[1] << 8));
  const uint16_t check = uint16_t(data[4] | (data[5] << 8));
  if (version != 1) {
    LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::CheckDataPacketValid() 数据的版本信息错误.接收到的版本:%u,期待版本:1",
           unsigned(version));
    return drop();
  }
  if (check != 0) {
    LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::CheckDataPacketValid() 数据的校验和错误.");
    return drop();
  }
  // Reliable and ack bytes are 0 or 1; an ack outside a reliable datagram
  // is no datagram of ours.
  if (data[6] > 1 || data[7] > 1 || (data[6] == 0 && data[7] == 1)) return drop();
  // 127 in the top byte is a loopback sender, the only kind asked about. The check precedes the
  // acknowledgement and key handling, so a refused datagram changes neither table.
  if (ntohl(from.sin_addr.s_addr) >> 24 == 127 && !plat::admit_udp_sender(item->fd, from)) {
    LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::RecvPerIOProc() 本机其他用户的数据包被丢弃，SocketItem[sn=%u].", item->sn);
    delete record;
    return 2;
  }

  if (parsed.kind == evmodel::DatagramKind::kAck) {
    if (parsed.sequence == 0) {
      LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::AliableRecvPerIOProc() 收到的PerIO数据错误SN为0，相应的SocketItem[sn=%u].",
             item->sn);
      delete record;
      return 2;
    }
    // Only the destination acknowledges: an acknowledgement from anywhere
    // else leaves the entry alone.
    AckEntry entry;
    if (!TakeAck(parsed.sequence, &entry, &from)) {
      delete record;
      return 2;
    }
    return EndAck(entry, kResultDelivered, entry.message->reports_success(), record, event);
  }

  if (parsed.kind == evmodel::DatagramKind::kReliable) {
    // Acknowledged before the duplicate check, because a repeat can mean that the peer missed the
    // first acknowledgement. Result 38 closes the socket, other failures leave it open, and in
    // both cases a new message still goes on to delivery.
    const uint32_t acked = PostAckPerIO(item, from, parsed.sequence);
    if (acked == 38) {
      LM_LOG(writeWarning, kLogUdp,
             "UDPIOProcess::AliableRecvPerIOProc() 收到一个可靠数据包后投递一个ACK回应包失败,相应的SocketItem[sn=%u]失效,被删除.",
             item->sn);
      PopAndCloseSocketFromTheTable(item);
    }
    if (!InsertRecvKey(RecvKey{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port), parsed.sequence})) {
      delete record;
      return 2;  // a duplicate: acknowledged again, delivered once
    }
  }

  evmodel::MsgHead head;
  const uint8_t* body = nullptr;
  size_t body_length = 0;
  if (!evmodel::split_datagram_payload(data + parsed.payload_offset, parsed.payload_length, &head, &body,
                                       &body_length)) {
    LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::ConstructRecvEvent() 反序列化Msg失败.");
    delete record;
    return 2;
  }
  auto* message = new (std::nothrow) MsgRecord;
  auto* from_sender = new (std::nothrow) UDPSender(item, from);
  if (message == nullptr || from_sender == nullptr) {
    LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::ConstructRecvEvent() 创建Msg失败");
    delete message;
    delete from_sender;
    delete record;
    return 2;
  }
  message->head.version = head.version;
  message->head.priority = head.priority;
  message->head.msg_id = head.msg_id;
  message->head.src_sid = head.src_sid;
  message->head.dst_sid = head.dst_sid;
  message->protocol = 1;
  message->body_kind = BodyKind::kStream;
  record->stream->length = uint32_t(length);
  // The body stays where it was received: 8 + 16 = 24 bytes in for a plain datagram, 12 + 16 = 28
  // for a reliable one. The reference taken below lets the stream outlive the record.
  record->stream->read_position = uint32_t(body - data);
  message->stream = record->stream;
  message->stream->AddRef();
  from_sender->AddRef();
  *sender = from_sender;
  event->dst_sid = head.dst_sid;
  event->kind = EventKind::kMessage;
  // The event carries the message as a bare integer, so its ownership travels with the event.
  event->payload = reinterpret_cast<uint64_t>(message);
  event->time = plat::wall_clock_ms();
  return 1;
}

// Tells the three kinds of send apart by bytes 6 and 7 of the datagram itself. A plain one ends
// here, an acknowledgement is just dropped, and a reliable one has its next wait set or is given
// up. A failed send closes the socket in all three.
int32_t UDPIOProcess::SendFinish(UDPIOData* record, bool ok, SessionEvent* event) {
  UdpSocketItem* item = record->item;
  const uint8_t* data = record->stream->data();
  const bool reliable = data[6] == 1;
  const bool ack = data[7] == 1;
  if (!ok && item->IsOpen())
    LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::UDPProc() 收到发送数据失败,错误类型:%d.", record->error);
  if (!reliable) {
    PostMsgContext* message = record->message;
    if (ok) {
      if (message && message->reports_success()) {
        MakeSendResult(message, kResultDelivered, event);
        return 0;
      }
    } else {
      LM_LOG(writeWarning, kLogUdp,
             "UDPIOProcess::UnAliableSendFinish()收到一个不可靠发送完成包,相应的SocketItem[sn=%u]实效,SocketItem被删除.",
             item->sn);
      PopAndCloseSocketFromTheTable(item);
      if (message && message->reports_failure()) {
        MakeSendResult(message, kResultSendFailed, event);
        return 0;
      }
    }
    delete record;
    return 2;
  }
  if (ack) {
    if (!ok) {
      LM_LOG(writeWarning, kLogUdp,
             "UDPIOProcess::AliableSendFinish() 收到一个ACK发送完成包,相应的SocketItem[sn=%u]失效,SocketItem被删除.", item->sn);
      PopAndCloseSocketFromTheTable(item);
    }
    delete record;
    return 2;
  }
  uint16_t code = kResultSendFailed;
  if (ok) {
    if (!HasAck(record->sn)) {
      delete record;  // acknowledged meanwhile
      return 2;
    }
    const int armed = SetTheReSendTimer(record);
    // After a 0 the timer may already have run on another thread, so the record must not be
    // touched.
    if (armed == 0) return 2;  // the record belongs to the timer now
    code = armed == -2 ? kResultNoAck : kResultNoTimer;
  } else {
    LM_LOG(writeWarning, kLogUdp,
           "UDPIOProcess::AliableSendFinish() 收到一个可靠数据发送完成包,相应的SocketItem[sn=%u],SocketItem被删除.", item->sn);
    PopAndCloseSocketFromTheTable(item);
  }
  AckEntry entry;
  if (TakeAck(record->sn, &entry)) return EndAck(entry, code, entry.message->reports_failure(), record, event);
  delete record;
  return 2;
}

// Finishes a message whose entry the caller has taken. record is the send record or the one that
// received the acknowledgement; it survives for the caller when a result is reported (0) and is
// deleted otherwise (2).
int32_t UDPIOProcess::EndAck(const AckEntry& entry, uint16_t code, bool report, UDPIOData* record,
                             SessionEvent* event) {
  int32_t result = 2;
  if (report) {
    MakeSendResult(entry.message, code, event);
    record->session = entry.poster;
    result = 0;
  }
  entry.message->Release();
  if (entry.poster) entry.poster->Release();
  if (result == 2) delete record;
  return result;
}

// 0 means the timer has the record, -1 that it could not be set, -2 that the limit is reached.
// Count-limited waits grow with the transmissions, from 200 ms after the first to 1000 ms after
// the fifth. A time-limited message waits for what is left: 40 ms if 10 of 50 are spent.
int UDPIOProcess::SetTheReSendTimer(UDPIOData* record) {
  const uint64_t now = plat::wall_clock_ms();
  uint64_t delay = 0;
  if (record->limit == kUnlimited) {
    if (record->transmissions >= kMaxTransmissions) return -2;
    delay = uint64_t(record->transmissions) * kResendStep.ms();
  } else {
    // A clock set back counts as no time spent, which avoids a huge unsigned difference.
    const uint64_t spent = now > record->first_send ? now - record->first_send : 0;
    if (spent >= record->limit) return -2;
    delay = record->limit - spent;
  }
  std::lock_guard<std::mutex> guard(timer_lock_);
  if (!resend_.SetTimer(uint32_t(delay), this, &UDPIOProcess::OnReSendTimeOut, record)) {
    LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::SetTheReSendTimer() 设置Timer失败.");
    return -1;
  }
  return 0;
}

// Owns the record when a wait ends: it is sent again or deleted here. With cleared set there is no
// resend, and a message still waiting is given up with kResultNoAck.
void UDPIOProcess::OnReSendTimeOut(bool cleared, void* opaque) {
  auto* record = static_cast<UDPIOData*>(opaque);
  if (!HasAck(record->sn)) {
    delete record;
    return;
  }
  const uint64_t now = plat::wall_clock_ms();
  // A time-limited wait was set to end with the limit, so this is normally false for it and the
  // message is not sent twice.
  const bool in_time = record->limit == kUnlimited ? record->transmissions < kMaxTransmissions
                                                   : now - record->first_send < record->limit;
  uint16_t code = kResultNoAck;
  if (in_time && !cleared) {
    // The same stream goes out again, so the bytes and the sequence number match and the receiver
    // can recognise the repeat.
    ++record->transmissions;
    record->buffers[0] = {record->stream->data(), record->stream->length};
    record->buffer_count = 1;
    if (port_.Send(*record->item->handle, record) == 0) return;  // back through the completion path
    LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::OnReSendTimeOut() SocketItem[sn = %u]完成端口发送包失败,超时重发次数[num = %u].",
           record->item->sn, record->transmissions);
    PopAndCloseSocketFromTheTable(record->item);
    code = kResultSendFailed;
  }
  AckEntry entry;
  if (TakeAck(record->sn, &entry)) {
    if (entry.message->reports_failure()) {
      // No completion call is waiting for an event here, so the result has to be posted to the
      // session.
      SessionEvent event;
      MakeSendResult(entry.message, code, &event);
      // The send result goes to the poster, or the session of the source id.
      GMEmbedSmartPtr<Session> target(entry.poster);
      if (!target) target = manager_.session_map().Find(entry.message->msg.head.src_sid);
      if (!target || port_.PostLocalEvent(event, nullptr, target.get()) != 0) {
        if (target)
          LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::OnReSendTimeOut() SocketItem[sn = %u]完成端口发送高级消息失败.",
                 record->item->sn);
        // The event was not accepted, so its payload is still owned here.
        release_event_payload(event);
      }
    }
    entry.message->Release();
    if (entry.poster) entry.poster->Release();
  }
  delete record;
}

// Removing the item from the table decides who closes it: a second caller finds nothing and
// returns. The comparison of sn spares a newer socket on the same address: if number 7 fails late
// while number 8 holds that port, 8 stays.
void UDPIOProcess::PopAndCloseSocketFromTheTable(UdpSocketItem* item) {
  if (item == nullptr) {
    LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::PopAndCloseSocketFromTheTable() 输入参数SocketItem错误，为NULL");
    return;
  }
  UdpSocketItem* removed = nullptr;
  {
    std::unique_lock<std::shared_mutex> guard(table_lock_);
    auto it = items_.find({item->local_ip, item->local_port});
    if (it != items_.end() && it->second->sn == item->sn) {
      removed = it->second;
      items_.erase(it);
    }
  }
  if (removed == nullptr) return;
  port_.Close(*removed->handle);
  const std::string text = ip_text(removed->local_ip);
  LM_LOG(writeWarning, kLogUdp,
         "UDPIOProcess::PopAndCloseSocketFromTheTable(SpteSocketItem) 从SocketItemMap中删除IP=%s,Port=%u的SocketItem",
         text.c_str(), unsigned(removed->local_port));
  DefaultPortInvalidCallBack(removed);
  removed->Release();
}

// Forgets the default if this item was it, and tells the subscriber. The address is copied and
// cleared under the lock, so one call reports the loss; the callback runs after the lock is
// released and may ask for the default again.
void UDPIOProcess::DefaultPortInvalidCallBack(UdpSocketItem* item) {
  InternalEvent event;
  {
    std::unique_lock<std::shared_mutex> guard(default_lock_);
    if (default_sn_ == 0 || item->sn != default_sn_) return;
    event.ip = default_ip_;
    event.port = default_port_;
    default_ip_ = 0;
    default_port_ = 0;
    default_sn_ = 0;
  }
  LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::DefaultPortInvaildCallBack() 发现UDP默认地址失效回调用户");
  event.type = 1;
  event.code = 32;
  manager_.InternalEventCallBack(event);
}

// Swapping the table out gives the items to this call alone, so a concurrent pop finds them gone
// and does not close them again.
void UDPIOProcess::PopAndCloseAllSocketFromTheTable() {
  std::map<std::pair<uint32_t, uint16_t>, UdpSocketItem*> all;
  {
    std::unique_lock<std::shared_mutex> guard(table_lock_);
    all.swap(items_);
  }
  // The subscriber is told without the table lock held, so it may use
  // this processor.
  for (auto& entry : all) {
    port_.Close(*entry.second->handle);
    DefaultPortInvalidCallBack(entry.second);
    entry.second->Release();
  }
  if (!all.empty())
    LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::PopAndCloseAllSocketFromTheTable() 从SocketItemMap中删除了所有%u个SocketItem",
           unsigned(all.size()));
}

// Closes the sockets first, then forgets the default and the received keys. acks_ is left alone:
// its entries end through failed sends and the resend timer.
void UDPIOProcess::Stop() {
  PopAndCloseAllSocketFromTheTable();
  {
    std::unique_lock<std::shared_mutex> guard(default_lock_);
    default_ip_ = 0;
    default_port_ = 0;
    default_sn_ = 0;
  }
  {
    std::lock_guard<std::mutex> guard(keys_lock_);
    keys_.clear();
    key_ages_.clear();
  }
  LM_LOG(writeMessage, kLogUdp, "UDPIOProcess::Stop");
}

void UDPIOProcess::Destroy() {
  running_.store(false, std::memory_order_release);
  LM_LOG(writeMessage, kLogUdp, "UDPIOProcess::Destroy");
  ClearPreProcessors();
}

}  // namespace legacymodel
