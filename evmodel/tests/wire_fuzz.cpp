// Fuzz target: the same bytes read as a TCP stream of frames and as one
// datagram. Nothing is read past the input, a frame length out of bounds
// ends the stream, and every accepted header writes back to the same bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmake/fuzz/fuzz_seeds.h"
#include "evmodel/datagram_header.h"
#include "evmodel/msg_head.h"

namespace {

constexpr uint32_t kMaxBody = 65536;

void check(bool condition) {
  if (!condition) abort();
}

void read_tcp_stream(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (size - at >= evmodel::kTcpFrameHeaderSize) {
    const evmodel::TcpFrameHeader header = evmodel::read_tcp_frame_header(data + at);
    uint32_t body = 0;
    if (!evmodel::tcp_frame_body_length(header, kMaxBody, &body)) return;  // the connection closes
    uint8_t again[evmodel::kTcpFrameHeaderSize];
    evmodel::write_tcp_frame_header(again, body, header.head.priority, header.head.msg_id, header.head.src_sid,
                                    header.head.dst_sid);
    // Versions are written as 1 whatever arrived; everything else matches.
    check(std::memcmp(again + 2, data + at + 2, 4) == 0);
    check(std::memcmp(again + 8, data + at + 8, 14) == 0);
    check(header.head.queued_priority() <= 2);
    at += evmodel::kTcpFrameHeaderSize;
    if (size - at < body) return;  // waits for more bytes
    at += body;
  }
}

void read_datagram(const uint8_t* data, size_t size) {
  const evmodel::ParsedDatagram parsed = evmodel::parse_datagram(data, size);
  if (parsed.kind == evmodel::DatagramKind::kShort || parsed.kind == evmodel::DatagramKind::kBadLength) return;
  check(parsed.payload_offset + parsed.payload_length == size);
  evmodel::MsgHead head;
  const uint8_t* body = nullptr;
  size_t body_length = 0;
  if (!evmodel::split_datagram_payload(data + parsed.payload_offset, parsed.payload_length, &head, &body,
                                       &body_length)) {
    check(parsed.payload_length < evmodel::kMsgHeadSize);
    return;
  }
  check(body + body_length == data + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  read_tcp_stream(data, size);
  read_datagram(data, size);
  return 0;
}
