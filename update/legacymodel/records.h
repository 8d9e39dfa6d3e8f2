// The records of the legacy message model: the byte buffer MemStream, the
// message record MsgRecord, the session event SessionEvent, the address
// record of a remote post and the PostMsgContext that carries one remote
// message through a transport.
//
// Ownership: a MsgRecord belongs to the event (or the PostMsgContext) that
// carries it and is freed with its buffers by free_msg_record. MemStream,
// PostMsgContext and ContextObject are counted (AddRef/Release from any
// thread).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/gmhelper/gm_embed_smart_ptr.h"

namespace legacymodel {

class ISender;
class PostMsgContext;
class Session;

// A counted byte buffer. The data block is of the smallest size class that
// holds the size asked for: 64 bytes doubling up to 2 MiB.
class MemStream {
 public:
  static constexpr size_t kMaxSize = 0x200000;
  // A stream of capacity n (1 to 2 MiB), length 0, read position 0, with
  // one reference held by the caller; null for another size or no memory.
  static MemStream* Create(size_t n);
  // The size class (1 to 16) and block size of a request of n bytes; 0 for
  // a size outside 1..2 MiB.
  static int size_class(size_t n);
  static size_t class_block_size(int size_class) { return size_t(64) << (size_class - 1); }

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release();

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  uint32_t length = 0;         // bytes held
  uint32_t read_position = 0;  // where a reader starts
  uint32_t capacity() const { return capacity_; }
  size_t block_size() const { return class_block_size(class_); }

 private:
  MemStream() = default;
  ~MemStream();
  std::atomic<int32_t> refs_{1};
  uint8_t* data_ = nullptr;
  uint32_t capacity_ = 0;
  int class_ = 0;
};

// A counted object handed along with a post (a user's context).
class ContextObject {
 public:
  virtual ~ContextObject() = default;
  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  std::atomic<int32_t> refs_{0};
};

// The 16-byte message head as it travels (little-endian on the wire).
struct LegacyMsgHead {
  uint16_t version = 1;
  uint16_t priority = 0;
  uint32_t msg_id = 0;
  uint32_t src_sid = 0;
  uint32_t dst_sid = 0;
};

enum class BodyKind : uint32_t { kBytes = 0, kChain = 1, kStream = 2, kObject = 3 };

struct MsgRecord {
  LegacyMsgHead head;
  BodyKind body_kind = BodyKind::kBytes;
  const uint8_t* bytes = nullptr;  // kBytes: the caller's, not owned
  uint32_t length = 0;             // kBytes
  MemStream* stream = nullptr;     // kStream: one reference owned
  ContextObject* object = nullptr; // kObject: one reference owned
  uint32_t protocol = 0;           // received messages: 1 UDP, 2 TCP

  // The body a handler sees: bytes, or the stream from its read position.
  const uint8_t* body(uint32_t* size) const;
};

// Frees the record and its buffers; null is ignored.
void free_msg_record(MsgRecord* record);

// Writes the head and (for a bytes body) the body into out; the bytes
// written, or -1 when `room` is smaller than 16 + body length.
int serialize_msg(const MsgRecord& record, uint8_t* out, size_t room);

enum class EventKind : uint32_t {
  kStart = 0,
  kMessage = 1,
  kTimer = 2,
  kSessionTimeOut = 3,
  kTerminate = 4,
  kNotify = 5,
  kSendResult = 6,
  kWorkerExit = 7,
};

// One event for a session. payload: kMessage a MsgRecord*, kSendResult a
// PostMsgContext* (one reference); kTimer/kSessionTimeOut the cleared flag
// (low 16 bits) and the timer id (next 16). payload2: kTimer a
// ContextObject* (one reference or null); kSendResult the report origin
// (low 16 bits) and the result code (next 16).
struct SessionEvent {
  uint32_t dst_sid = 0;
  EventKind kind = EventKind::kNotify;
  uint64_t payload = 0;
  uint64_t payload2 = 0;
  uint64_t time = 0;  // wall-clock ms
};

// A send result event (kind 6) for the message's source session: one
// reference of the message goes with it.
void make_send_result(PostMsgContext* message, uint16_t origin, uint16_t code, uint64_t now, SessionEvent* event);

// Releases what the event owns (a message, a timer context, a send
// result's message) without handling it.
void release_event_payload(const SessionEvent& event);

// The remote address of a post: kind 0 (dotted IPv4 texts) only. UDP posts
// go to the first pair, TCP posts to the second.
struct AddressRecord {
  uint32_t kind = 0;
  char ip1[16] = {};
  char ip2[16] = {};
  uint16_t port1 = 0;
  uint16_t port2 = 0;

  // Kind 0 and one pair with a non-empty text shorter than 16 characters
  // and a non-zero port.
  bool valid() const;
};

// One remote message on its way through a transport.
class PostMsgContext {
 public:
  static PostMsgContext* Create();  // one reference held by the caller; null: no memory
  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release();

  uint32_t posted_through_sender = 0;  // 0 to an address, 1 through a sender
  AddressRecord address;
  uint32_t timeout_ms = 0;
  uint8_t reliable = 0;
  int32_t report_flags = 0;  // 1 successes, 2 failures, 3 both
  uint64_t created = 0;
  int32_t protocol = 0;  // 1 UDP, 2 TCP
  MsgRecord msg;         // body: the caller's bytes until a transport serialises it
  MemStream* send_buffer = nullptr;  // the serialised datagram or frame (owned reference)
  GMEmbedSmartPtr<ContextObject> context;
  GMEmbedSmartPtr<ISender> sender;
  uint32_t local_ip = 0;  // host order
  uint16_t local_port = 0;

  // Once-flags of a TCP send: true for the first caller only. The send flag
  // is touched by the first send completion or the time-out, the result
  // flag by whatever reports the message's result.
  bool touch_send() { return send_touched_.fetch_add(1, std::memory_order_acq_rel) == 0; }
  bool touch_result() { return result_touched_.fetch_add(1, std::memory_order_acq_rel) == 0; }

  bool reports_success() const { return report_flags == 1 || report_flags == 3; }
  bool reports_failure() const { return report_flags == 2 || report_flags == 3; }

 private:
  PostMsgContext() = default;
  ~PostMsgContext();
  std::atomic<int32_t> refs_{1};
  std::atomic<uint32_t> send_touched_{0};
  std::atomic<uint32_t> result_touched_{0};
};

}  // namespace legacymodel
