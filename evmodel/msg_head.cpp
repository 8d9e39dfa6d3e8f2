/*
 * Lays out the message head and the TCP frame header at fixed offsets, and checks the length a
 * received frame announces. The frame functions handle the 6-byte prefix themselves and leave the
 * rest to the head functions, so the head's layout is set in one place.
 */
#include "evmodel/msg_head.h"

#include "evmodel/wire_le.h"

namespace evmodel {
using le::get16;
using le::get32;
using le::put16;
using le::put32;

void write_msg_head(uint8_t* out, uint32_t priority, uint32_t msg_id, uint64_t src_sid, uint64_t dst_sid) {
  put16(out, 1);
  put16(out + 2, static_cast<uint16_t>(priority));
  put32(out + 4, msg_id);
  // Only the low 32 bits go out: id 0x100000005 is sent as 5.
  put32(out + 8, static_cast<uint32_t>(src_sid));
  put32(out + 12, static_cast<uint32_t>(dst_sid));
}

MsgHead read_msg_head(const uint8_t* in) {
  MsgHead head;
  head.version = get16(in);
  head.priority = get16(in + 2);
  head.msg_id = get32(in + 4);
  head.src_sid = get32(in + 8);
  head.dst_sid = get32(in + 12);
  return head;
}

void write_tcp_frame_header(uint8_t* out, uint32_t body_length, uint32_t priority, uint32_t msg_id,
                            uint64_t src_sid, uint64_t dst_sid) {
  put16(out, 1);
  put32(out + 2, static_cast<uint32_t>(kMsgHeadSize) + body_length);
  write_msg_head(out + kTcpPrefixSize, priority, msg_id, src_sid, dst_sid);
}

TcpFrameHeader read_tcp_frame_header(const uint8_t* in) {
  TcpFrameHeader header;
  header.prefix_version = get16(in);
  header.msg_length = get32(in + 2);
  header.head = read_msg_head(in + kTcpPrefixSize);
  return header;
}

bool tcp_frame_body_length(const TcpFrameHeader& header, uint32_t max_body, uint32_t* body_length) {
  // Must precede the unsigned subtraction: a length of 10 would wrap to 4294967290, while 116
  // gives a body of 100.
  if (header.msg_length < kMsgHeadSize) return false;
  const uint32_t body = header.msg_length - static_cast<uint32_t>(kMsgHeadSize);
  if (body > max_body) return false;
  *body_length = body;
  return true;
}

}  // namespace evmodel
