/*
 * Builds the header in front of each UDP payload and takes it apart again. A sender asks
 * datagram_fits before write_datagram_header; a receiver passes the range reported by
 * parse_datagram to split_datagram_payload. No state is shared, and the body pointer handed back
 * points into the caller's buffer.
 */
#include "evmodel/datagram_header.h"

#include "evmodel/wire_le.h"

namespace evmodel {

size_t write_datagram_header(uint8_t* out, bool reliable, bool ack, uint32_t sequence, size_t payload_length) {
  const bool numbered = reliable || ack;
  const size_t size = numbered ? kReliableDatagramHeaderSize : kPlainDatagramHeaderSize;
  le::put16(out, 1);
  // The cast keeps the low 16 bits only, hence the earlier datagram_fits: 12 + 65530 = 65542 would
  // be stored as 6.
  le::put16(out + 2, static_cast<uint16_t>(size + payload_length));
  le::put16(out + 4, 0);
  out[6] = numbered ? 1 : 0;
  out[7] = ack ? 1 : 0;
  if (numbered) le::put32(out + 8, sequence);
  return size;
}

bool datagram_fits(bool reliable, size_t payload_length) {
  const size_t size = reliable ? kReliableDatagramHeaderSize : kPlainDatagramHeaderSize;
  // Subtracting from the constant cannot wrap, whereas adding to a huge payload_length could. The
  // largest payloads are 65527 plain and 65523 reliable.
  return payload_length <= 0xFFFF - size;
}

ParsedDatagram parse_datagram(const uint8_t* data, size_t length) {
  ParsedDatagram parsed;
  if (length < kPlainDatagramHeaderSize) return parsed;
  if (le::get16(data + 2) != length) {
    parsed.kind = DatagramKind::kBadLength;
    return parsed;
  }
  const bool reliable = data[6] != 0;
  const bool ack = data[7] != 0;
  if (!reliable && !ack) {
    parsed.kind = DatagramKind::kPlain;
    parsed.payload_offset = kPlainDatagramHeaderSize;
    parsed.payload_length = length - kPlainDatagramHeaderSize;
    return parsed;
  }
  // A numbered datagram too short for its number is refused rather than
  // read past its end.
  if (length < kReliableDatagramHeaderSize) return parsed;
  // The ack byte decides alone, whatever the reliable byte holds.
  parsed.kind = ack ? DatagramKind::kAck : DatagramKind::kReliable;
  parsed.sequence = le::get32(data + 8);
  parsed.payload_offset = kReliableDatagramHeaderSize;
  parsed.payload_length = length - kReliableDatagramHeaderSize;
  return parsed;
}

bool split_datagram_payload(const uint8_t* payload, size_t length, MsgHead* head, const uint8_t** body,
                            size_t* body_length) {
  if (length < kMsgHeadSize) return false;
  *head = read_msg_head(payload);
  *body = payload + kMsgHeadSize;
  *body_length = length - kMsgHeadSize;
  return true;
}

}  // namespace evmodel
