// The datagram header of the message model's UDP transport, at the start of
// every UDP payload it sends (little-endian):
//
//   u16 version (1) | u16 total length (whole datagram, header included) |
//   u16 check (0) | u8 reliable | u8 ack | [u32 sequence number]
//
// The sequence number is present (12-byte header) when reliable or ack is
// set, absent in a plain datagram (8 bytes). An acknowledgement is exactly
// 12 bytes: reliable 1, ack 1 and the number it acknowledges. Behind the
// header come the message head (msg_head.h) and the body.
//
// parse_datagram classifies what arrived; nothing it rejects is to be
// delivered, and the receiver keeps receiving. Pure functions; safe from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "evmodel/msg_head.h"

namespace evmodel {

inline constexpr size_t kPlainDatagramHeaderSize = 8;
inline constexpr size_t kReliableDatagramHeaderSize = 12;

enum class DatagramKind {
  kShort,       // fewer bytes than its header needs
  kBadLength,   // the total-length field differs from what arrived
  kPlain,
  kReliable,
  kAck,
};

struct ParsedDatagram {
  DatagramKind kind = DatagramKind::kShort;
  uint32_t sequence = 0;       // reliable and acknowledgement only
  size_t payload_offset = 0;   // behind the header
  size_t payload_length = 0;
};

// Writes a header into out[0..8) (plain) or out[0..12) (reliable or ack)
// for a datagram of `payload_length` bytes behind it; returns the header
// size. A total above 65535 is the caller's to refuse first (datagram_fits).
size_t write_datagram_header(uint8_t* out, bool reliable, bool ack, uint32_t sequence, size_t payload_length);

// Whether a payload of this length fits in one datagram with its header.
bool datagram_fits(bool reliable, size_t payload_length);

ParsedDatagram parse_datagram(const uint8_t* data, size_t length);

// A datagram payload as message head and body: false when the payload is
// shorter than the head (the datagram is to be dropped).
bool split_datagram_payload(const uint8_t* payload, size_t length, MsgHead* head, const uint8_t** body,
                            size_t* body_length);

}  // namespace evmodel
