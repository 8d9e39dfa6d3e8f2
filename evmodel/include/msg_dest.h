// Where a message goes and who sent one: MsgStream, Sender and MsgDest,
// shared with programs that link EvModel.
//
// A Sender is counted (GMEmbedSmartPtr); a MsgDest that names one holds a
// reference. MsgDest is a value: copy it freely on any thread.
#pragma once

#include <cstdint>

#include "base/gmhelper/gm_addr_ex.h"
#include "base/gmhelper/gm_embed_smart_ptr.h"
#include "base/gmhelper/gm_ref_counter.h"
#include "evmodel/include/conn_id.h"

// Transport of a destination or a sender. A sender of a local message
// reports 0.
enum AM_PROTOCOL : int32_t {
  AM_PROTOCOL_TCP = 1,
  AM_PROTOCOL_UDP = 2,
  AM_PROTOCOL_RUDP = 3,
  AM_PROTOCOL_MSG_STREAM = 4,
};

// Protocol of listen addresses and message streams; anything else is
// refused with AM_BAD_PARAMETER.
enum AM_NET_PROTOCOL : int32_t {
  AM_NET_PROTOCOL_TCP = 0,
  AM_NET_PROTOCOL_UDP = 1,
};

// A message stream: the AM_NET_PROTOCOL in bits 0-2, the stream number
// (from 1) above; a value below 8 names no stream.
struct MsgStream {
  uint64_t value = 0;

  uint64_t net_protocol() const { return value & 7; }
  uint64_t stream_num() const { return value >> 3; }
};

// The peer that sent a received message. Implemented by the model (local,
// TCP and UDP senders); the remote session id is the sending session.
class Sender : public GMRefCounterBase<Sender> {
 public:
  Sender() = default;
  virtual ~Sender() = default;

  uint64_t remote_sid() const { return remote_sid_; }

  virtual AM_PROTOCOL protocol() const = 0;
  // Whether a reply can still go through this sender.
  virtual bool valid() const = 0;
  virtual GMAddrEx local_addr() const = 0;
  virtual GMAddrEx remote_addr() const = 0;

 protected:
  uint64_t remote_sid_ = 0;
};

class MsgDest {
 public:
  enum MSG_DEST_TYPE : int32_t {
    MSG_DEST_LOCAL = 0,   // a local session by id
    MSG_DEST_REMOTE = 1,  // a remote session at an address pair
    MSG_DEST_SENDER = 2,  // a reply through a Sender
    MSG_DEST_STREAM = 3,  // a message stream
  };

  explicit MsgDest(uint64_t session_id) : session_id_(session_id), type_(MSG_DEST_LOCAL) {}
  MsgDest(uint64_t session_id, const ConnID& conn, AM_PROTOCOL protocol)
      : conn_(conn), protocol_(protocol), session_id_(session_id), type_(MSG_DEST_REMOTE) {}
  // `sender` must not be null.
  explicit MsgDest(const GMEmbedSmartPtr<Sender>& sender)
      : protocol_(sender->protocol()), sender_(sender), type_(MSG_DEST_SENDER) {}
  explicit MsgDest(const MsgStream& stream)
      : protocol_(AM_PROTOCOL_MSG_STREAM), stream_(stream), type_(MSG_DEST_STREAM) {}
  MsgDest(const ConnID& conn, AM_PROTOCOL protocol, const GMEmbedSmartPtr<Sender>& sender, uint64_t session_id,
          const MsgStream& stream, MSG_DEST_TYPE type)
      : conn_(conn), protocol_(protocol), sender_(sender), session_id_(session_id), stream_(stream), type_(type) {}
  // Copies type, session id and protocol, and of the rest only what the
  // type uses.
  MsgDest(const MsgDest& other)
      : protocol_(other.protocol_), session_id_(other.session_id_), type_(other.type_) {
    if (type_ == MSG_DEST_REMOTE) conn_ = other.conn_;
    if (type_ == MSG_DEST_STREAM) stream_ = other.stream_;
    if (type_ == MSG_DEST_SENDER || type_ == MSG_DEST_LOCAL) sender_ = other.sender_;
  }
  MsgDest& operator=(const MsgDest& other) = default;

  MSG_DEST_TYPE type() const { return type_; }
  const ConnID& conn() const { return conn_; }
  AM_PROTOCOL protocol() const { return protocol_; }
  const GMEmbedSmartPtr<Sender>& sender() const { return sender_; }
  uint64_t session_id() const { return session_id_; }
  const MsgStream& stream() const { return stream_; }

 private:
  ConnID conn_;
  AM_PROTOCOL protocol_ = static_cast<AM_PROTOCOL>(0);
  GMEmbedSmartPtr<Sender> sender_;
  uint64_t session_id_ = 0;
  MsgStream stream_;
  MSG_DEST_TYPE type_;
};
