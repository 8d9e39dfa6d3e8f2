// The wire bytes of the message head, the TCP frame header and the datagram
// header, and what a receiver refuses before it trusts a length.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "evmodel/datagram_header.h"
#include "evmodel/msg_head.h"

namespace {

using evmodel::DatagramKind;

// The 22 bytes are a 6-byte prefix and a 16-byte head. The length in the prefix counts the head
// and the body but not the prefix itself, so an empty body gives 16.
TEST(WireFormat, EmptyBodyFrameIsTwentyTwoExactBytes) {
  uint8_t out[evmodel::kTcpFrameHeaderSize] = {};
  // Session ids keep their low 32 bits on the wire: 0x100000005 goes as 5.
  evmodel::write_tcp_frame_header(out, 0, 2, 0xA1B2C3D4, 0x100000005ull, 0x7);
  const std::vector<uint8_t> expected = {
      0x01, 0x00, 0x10, 0x00, 0x00, 0x00,  // prefix version 1, message length 16
      0x01, 0x00, 0x02, 0x00,              // head version 1, priority 2
      0xD4, 0xC3, 0xB2, 0xA1,              // message id
      0x05, 0x00, 0x00, 0x00,              // source session id (low 32 bits)
      0x07, 0x00, 0x00, 0x00};             // destination session id
  EXPECT_EQ(std::vector<uint8_t>(out, out + sizeof out), expected);

  const evmodel::TcpFrameHeader header = evmodel::read_tcp_frame_header(out);
  EXPECT_EQ(header.msg_length, 16u);
  EXPECT_EQ(header.head.msg_id, 0xA1B2C3D4u);
  EXPECT_EQ(header.head.src_sid, 5u);
  // Starts at 99 so that the 0 expected below has to be written by the call.
  uint32_t body = 99;
  ASSERT_TRUE(evmodel::tcp_frame_body_length(header, 65536, &body));
  EXPECT_EQ(body, 0u);  // delivered without a second read
}

TEST(WireFormat, ReceiverIgnoresVersionsAndCapsPriority) {
  uint8_t out[evmodel::kTcpFrameHeaderSize];
  // Body length 3 and priority 7. The frame then says 16 + 3 = 19, from which the receiver gets
  // back 19 - 16 = 3.
  evmodel::write_tcp_frame_header(out, 3, 7, 1, 2, 3);
  out[0] = 9;  // prefix version
  out[6] = 4;  // head version
  const evmodel::TcpFrameHeader header = evmodel::read_tcp_frame_header(out);
  uint32_t body = 0;
  ASSERT_TRUE(evmodel::tcp_frame_body_length(header, 100, &body));
  EXPECT_EQ(body, 3u);
  EXPECT_EQ(header.head.priority, 7);
  // The parsed head keeps the 7 as sent; only the priority used for queueing is capped, to 2.
  EXPECT_EQ(header.head.queued_priority(), 2);
}

TEST(WireFormat, FrameLengthsOutOfBoundsAreRefused) {
  struct Case {
    uint32_t msg_length;
    bool accepted;
    const char* what;
  };
  // The limit of 1000 applies to the body, so lengths from 16 to 1016 pass. Below 16 the test has
  // to come before the subtraction: 15 - 16 in uint32_t would give 4294967295.
  const Case cases[] = {
      {0, false, "nothing, not even a head"},
      {15, false, "one byte short of a head"},
      {16, true, "a head without body"},
      {16 + 1000, true, "a body of exactly the maximum"},
      {16 + 1001, false, "one byte above the maximum"},
      {0xFFFFFFFF, false, "a 4 GiB claim"},
  };
  for (const Case& c : cases) {
    evmodel::TcpFrameHeader header;
    header.msg_length = c.msg_length;
    uint32_t body = 0;
    EXPECT_EQ(evmodel::tcp_frame_body_length(header, 1000, &body), c.accepted) << c.what;
  }
}

// Appends filler to the given header, so the size that really arrives is header plus payload: 8 +
// 20 = 28. The length field inside the header is left alone and may disagree.
std::vector<uint8_t> datagram(std::vector<uint8_t> header_bytes, size_t payload) {
  header_bytes.resize(header_bytes.size() + payload, 0xEE);
  return header_bytes;
}

TEST(WireFormat, DatagramHeadersAreExactBytes) {
  uint8_t out[12] = {};
  // The two flags sit at offsets 6 and 7, and the sequence follows with its low byte first. Either
  // flag makes the header 12 bytes long.
  EXPECT_EQ(evmodel::write_datagram_header(out, true, true, 0x01020304, 0), 12u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 12),
            (std::vector<uint8_t>{0x01, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x01, 0x04, 0x03, 0x02, 0x01}));
  // With neither flag the header ends after 8 bytes and the sequence 55 is not written. The length
  // field holds 8 + 20 = 28, which is 0x1C.
  EXPECT_EQ(evmodel::write_datagram_header(out, false, false, 55, 20), 8u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8),
            (std::vector<uint8_t>{0x01, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x00, 0x00}));
  // The total length has 16 bits on the wire: 65523 bytes of payload and the 12 of the header make
  // 65535, the largest value; one more byte would not fit.
  EXPECT_TRUE(evmodel::datagram_fits(true, 0xFFFF - 12));
  EXPECT_FALSE(evmodel::datagram_fits(true, 0xFFFF - 11));
}

TEST(WireFormat, DatagramsAreClassifiedBeforeUse) {
  struct Case {
    std::vector<uint8_t> bytes;
    DatagramKind kind;
    uint32_t sequence;
    size_t payload_offset;
    const char* what;
  };
  // Refused datagrams are expected with sequence and offset 0. The two last cases have a correct
  // total length, yet a flag promises a number that needs 12 bytes while only 10 or 8 came.
  const Case cases[] = {
      {{1, 0, 7, 0, 0, 0, 0}, DatagramKind::kShort, 0, 0, "7 bytes: shorter than any header"},
      {datagram({1, 0, 30, 0, 0, 0, 0, 0}, 20), DatagramKind::kBadLength, 0, 0, "total length says 30, 28 came"},
      {datagram({1, 0, 28, 0, 0, 0, 0, 0}, 20), DatagramKind::kPlain, 0, 8, "plain"},
      {datagram({1, 0, 28, 0, 9, 9, 1, 0, 5, 0, 0, 0}, 16), DatagramKind::kReliable, 5, 12,
       "reliable; version and check ignored"},
      {{1, 0, 12, 0, 0, 0, 1, 1, 6, 0, 0, 0}, DatagramKind::kAck, 6, 12, "acknowledgement"},
      {{1, 0, 10, 0, 0, 0, 1, 0, 6, 0}, DatagramKind::kShort, 0, 0, "reliable flag but no room for a number"},
      {{1, 0, 8, 0, 0, 0, 0, 1}, DatagramKind::kShort, 0, 0, "ack flag but no room for a number"},
  };
  for (const Case& c : cases) {
    const evmodel::ParsedDatagram parsed = evmodel::parse_datagram(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(parsed.kind, c.kind) << c.what;
    EXPECT_EQ(parsed.sequence, c.sequence) << c.what;
    EXPECT_EQ(parsed.payload_offset, c.payload_offset) << c.what;
    // In an accepted datagram, header and payload together cover all the bytes that came; for the
    // acknowledgement that is 12 + 0.
    if (c.kind != DatagramKind::kShort && c.kind != DatagramKind::kBadLength) {
      EXPECT_EQ(parsed.payload_offset + parsed.payload_length, c.bytes.size()) << c.what;
    }
  }
}

TEST(WireFormat, PayloadShorterThanHeadIsDropped) {
  uint8_t payload[20] = {};
  evmodel::write_msg_head(payload, 1, 42, 3, 4);
  evmodel::MsgHead head;
  const uint8_t* body = nullptr;
  size_t body_length = 0;
  // 15 bytes cannot hold the 16-byte head. With 20 the body is the remaining 4, and it points into
  // the caller's buffer instead of a copy, so it is valid only as long as that buffer.
  EXPECT_FALSE(evmodel::split_datagram_payload(payload, 15, &head, &body, &body_length));
  ASSERT_TRUE(evmodel::split_datagram_payload(payload, 20, &head, &body, &body_length));
  EXPECT_EQ(head.msg_id, 42u);
  EXPECT_EQ(head.dst_sid, 4u);
  EXPECT_EQ(body, payload + 16);
  EXPECT_EQ(body_length, 4u);
}

}  // namespace
