// The bytes of a message on the wire. Every message that a session sends to
// another process starts with the 16-byte message head; over TCP a 6-byte
// prefix (version, message length) comes first, so each frame starts with
// a 22-byte header, and frames follow each other back to back. Over UDP the
// head follows the datagram header (datagram_header.h). All fields are
// little-endian and unpadded:
//
//   head:   u16 version (1) | u16 priority | u32 message id |
//           u32 source session id | u32 destination session id
//   TCP:    u16 prefix version (1) | u32 message length (16 + body) | head
//
// Session ids are 64-bit in the programming interface and 32-bit here: the
// writer keeps the low 32 bits, the reader widens with zeros. Neither
// version field is examined on receipt.
//
// Pure functions over caller buffers; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace evmodel {

inline constexpr size_t kMsgHeadSize = 16;
inline constexpr size_t kTcpPrefixSize = 6;
inline constexpr size_t kTcpFrameHeaderSize = kTcpPrefixSize + kMsgHeadSize;  // 22
// A message goes out as the head piece and at most this many body pieces.
inline constexpr uint32_t kMaxBodyPieces = 19;

struct MsgHead {
  uint16_t version = 1;
  uint16_t priority = 0;
  uint32_t msg_id = 0;
  uint32_t src_sid = 0;
  uint32_t dst_sid = 0;

  // The priority a receiver queues the message at: values above 2 count as 2.
  int32_t queued_priority() const { return priority > 2 ? 2 : priority; }
};

struct TcpFrameHeader {
  uint16_t prefix_version = 1;
  uint32_t msg_length = 0;  // head and body, not the prefix
  MsgHead head;
};

// Writes a head (version 1) into out[0..16).
void write_msg_head(uint8_t* out, uint32_t priority, uint32_t msg_id, uint64_t src_sid, uint64_t dst_sid);
// Reads a head from in[0..16).
MsgHead read_msg_head(const uint8_t* in);

// Writes a frame header (both versions 1, message length 16 + body_length)
// into out[0..22).
void write_tcp_frame_header(uint8_t* out, uint32_t body_length, uint32_t priority, uint32_t msg_id,
                            uint64_t src_sid, uint64_t dst_sid);
// Reads a frame header from in[0..22).
TcpFrameHeader read_tcp_frame_header(const uint8_t* in);

// The body length a frame header announces, checked before anything is
// allocated for it: false for a message length below 16 or a body above
// `max_body` (the connection is then to be closed; its stream can no longer
// be trusted to be in step).
bool tcp_frame_body_length(const TcpFrameHeader& header, uint32_t max_body, uint32_t* body_length);

}  // namespace evmodel
