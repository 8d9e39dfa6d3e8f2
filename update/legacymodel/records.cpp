/*
 * Keeps the reference counts of buffers and posted messages, and gives back whatever a record or
 * event still owns. MemStream and PostMsgContext start with one reference and delete themselves on
 * the last Release. A MsgRecord or SessionEvent has no count of its own, so it must be released
 * exactly once, by its current owner.
 */
#include "update/legacymodel/records.h"

#include <cstring>
#include <new>

#include "evmodel/msg_head.h"
#include "update/legacymodel/sender.h"

namespace legacymodel {

int MemStream::size_class(size_t n) {
  if (n == 0 || n > kMaxSize) return 0;
  // Ends at class 16 at the latest, whose block is 64 << 15 bytes, exactly kMaxSize. A request of
  // 65 bytes gets class 2, a block of 128.
  int c = 1;
  while (class_block_size(c) < n) ++c;
  return c;
}

MemStream* MemStream::Create(size_t n) {
  const int c = size_class(n);
  if (c == 0) return nullptr;
  auto* stream = new (std::nothrow) MemStream;
  if (stream == nullptr) return nullptr;
  stream->data_ = new (std::nothrow) uint8_t[class_block_size(c)];
  if (stream->data_ == nullptr) {
    delete stream;
    return nullptr;
  }
  // Capacity is the size asked for, not the block: a request of 100 bytes reports 100 although 128
  // are allocated.
  stream->capacity_ = static_cast<uint32_t>(n);
  stream->class_ = c;
  return stream;
}

MemStream::~MemStream() { delete[] data_; }

void MemStream::Release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

const uint8_t* MsgRecord::body(uint32_t* size) const {
  switch (body_kind) {
    case BodyKind::kBytes:
      *size = length;
      return bytes;
    case BodyKind::kStream:
      if (stream && stream->length > stream->read_position) {
        *size = stream->length - stream->read_position;
        return stream->data() + stream->read_position;
      }
      break;
    default:
      break;
  }
  *size = 0;
  return nullptr;
}

void free_msg_record(MsgRecord* record) {
  if (record == nullptr) return;
  if (record->stream) record->stream->Release();
  if (record->object) record->object->Release();
  delete record;
}

int serialize_msg(const MsgRecord& record, uint8_t* out, size_t room) {
  // Only a bytes body is written; a record of another kind yields the 16-byte head alone.
  const uint32_t body = (record.body_kind == BodyKind::kBytes && record.bytes) ? record.length : 0;
  if (room < 16 + size_t(body)) return -1;
  evmodel::write_msg_head(out, record.head.priority, record.head.msg_id, record.head.src_sid, record.head.dst_sid);
  if (body) std::memcpy(out + 16, record.bytes, body);
  return int(16 + body);
}

void release_event_payload(const SessionEvent& event) {
  switch (event.kind) {
    case EventKind::kMessage:
      free_msg_record(reinterpret_cast<MsgRecord*>(event.payload));
      break;
    case EventKind::kTimer:
      if (auto* context = reinterpret_cast<ContextObject*>(event.payload2)) context->Release();
      break;
    case EventKind::kSendResult:
      if (auto* message = reinterpret_cast<PostMsgContext*>(event.payload)) message->Release();
      break;
    default:
      break;
  }
}

void make_send_result(PostMsgContext* message, uint16_t origin, uint16_t code, uint64_t now, SessionEvent* event) {
  // This reference belongs to the event and is given back by release_event_payload if the event is
  // never handled.
  message->AddRef();
  event->dst_sid = message->msg.head.src_sid;
  event->kind = EventKind::kSendResult;
  event->payload = reinterpret_cast<uint64_t>(message);
  // Origin 1 with code 2 packs to 0x20001.
  event->payload2 = uint64_t(origin) | (uint64_t(code) << 16);
  event->time = now;
}

bool AddressRecord::valid() const {
  if (kind != 0) return false;
  auto usable = [](const char* ip, uint16_t port) {
    // A length of 16 means the array holds no terminator, so the text is refused.
    const size_t n = strnlen(ip, 16);
    return n > 0 && n < 16 && port != 0;
  };
  return usable(ip1, port1) || usable(ip2, port2);
}

PostMsgContext* PostMsgContext::Create() { return new (std::nothrow) PostMsgContext; }

PostMsgContext::~PostMsgContext() {
  if (msg.stream) msg.stream->Release();
  if (msg.object) msg.object->Release();
  if (send_buffer) send_buffer->Release();
}

void PostMsgContext::Release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

}  // namespace legacymodel
