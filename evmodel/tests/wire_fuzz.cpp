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

std::vector<uint8_t> frame(uint32_t body, uint32_t fill) {
  std::vector<uint8_t> out(evmodel::kTcpFrameHeaderSize + body, static_cast<uint8_t>(fill));
  evmodel::write_tcp_frame_header(out.data(), body, 1, fill, 7, 9);
  return out;
}

std::vector<uint8_t> datagram(bool reliable, bool ack, size_t payload) {
  std::vector<uint8_t> out(evmodel::kReliableDatagramHeaderSize + payload, 0x5A);
  const size_t header = evmodel::write_datagram_header(out.data(), reliable, ack, 77, payload);
  out.resize(header + payload);
  return out;
}

}  // namespace

std::vector<std::vector<uint8_t>> fuzz_seeds() {
  std::vector<uint8_t> two = frame(0, 1);
  const std::vector<uint8_t> second = frame(40, 2);
  two.insert(two.end(), second.begin(), second.end());
  return {two, frame(100, 3), datagram(false, false, 24), datagram(true, false, 16), datagram(true, true, 0)};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  read_tcp_stream(data, size);
  read_datagram(data, size);
  return 0;
}
