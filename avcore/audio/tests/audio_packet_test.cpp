/*
 * Pins down the byte layout WriteAudioPacket produces and the conditions under which
 * ParseAudioPacket accepts a packet. A helper builds packets through the writer; the tests then
 * compare the bytes, read them back, or damage a copy. A packet is a 3-byte head (16-bit payload
 * length, low byte first, then the extension length), the payload, and a 12-byte extension with
 * type, format nibbles and timestamp. Refusals show in the return value: -1 from the writer, 1
 * from the parser.
 */
#include "avcore/audio/audio_packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace avcore::audio {
namespace {

std::vector<uint8_t> Packet(int payloadBytes, const AudioPacketFormat& format, uint64_t ts) {
  std::vector<uint8_t> payload(static_cast<size_t>(payloadBytes));
  for (int i = 0; i < payloadBytes; ++i) payload[static_cast<size_t>(i)] = static_cast<uint8_t>(0xA0 + i);
  std::vector<uint8_t> out(static_cast<size_t>(payloadBytes + kAudioPacketOverheadBytes));
  int n = WriteAudioPacket(payload.data(), payloadBytes, ts, format, out.data(), static_cast<int>(out.size()));
  // A mismatch is recorded but does not stop the test, so the caller still gets the buffer.
  EXPECT_EQ(n, payloadBytes + 15);
  return out;
}

TEST(AudioPacketTest, GoldenBytesOfAnAlawPacket) {
  std::vector<uint8_t> p = Packet(12, AudioPacketFormat{8000, 16, 1, 0}, 1000);
  std::vector<uint8_t> expected = {0x0C, 0x00, 0x0C};
  for (int i = 0; i < 12; ++i) expected.push_back(static_cast<uint8_t>(0xA0 + i));
  // The extension: type 1, a zero byte, 0x01 for rate index 0 and bits index 1, 0x00 for channel
  // index 0 and codec index 0, then 1000 (0x03E8) in eight bytes, lowest first.
  for (uint8_t b : {0x01, 0x00, 0x01, 0x00, 0xE8, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}) expected.push_back(b);
  EXPECT_EQ(p, expected);

  ParsedAudioPacket parsed;
  ASSERT_EQ(ParseAudioPacket(p.data(), static_cast<int>(p.size()), PacketBits::kSixteenOnly, &parsed), 0);
  EXPECT_EQ(parsed.payloadLength, 12);
  // The parsed payload points into the input, just behind the 3-byte head, so the packet bytes
  // must outlive the parsed struct.
  EXPECT_EQ(parsed.payload, p.data() + 3);
  EXPECT_EQ(parsed.timestamp, 1000u);
  EXPECT_EQ(parsed.sampleRate, 8000);
  EXPECT_EQ(parsed.bitsPerSample, 16);
  EXPECT_EQ(parsed.channels, 1);
  EXPECT_EQ(parsed.codecType, kCodecAlaw);
}

TEST(AudioPacketTest, EveryTableEntryRoundTrips) {
  for (int rate : AudioFormatTables::kSampleRates)
    for (int channels : {1, 2})
      for (int codec = 0; codec < 6; ++codec) {
        // Eight different timestamp bytes make a lost or swapped byte visible.
        std::vector<uint8_t> p = Packet(5, AudioPacketFormat{rate, 16, channels, codec}, 0x0102030405060708ull);
        ParsedAudioPacket parsed;
        ASSERT_EQ(ParseAudioPacket(p.data(), static_cast<int>(p.size()), PacketBits::kSixteenOnly, &parsed), 0);
        EXPECT_EQ(parsed.sampleRate, rate);
        EXPECT_EQ(parsed.channels, channels);
        EXPECT_EQ(parsed.codecType, AudioFormatTables::kCodecTypes[codec]);
        EXPECT_EQ(parsed.timestamp, 0x0102030405060708ull);
      }
}

TEST(AudioPacketTest, RefusalTable) {
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    PacketBits bits;
  };
  std::vector<uint8_t> good = Packet(12, AudioPacketFormat{8000, 16, 1, 0}, 1000);
  // Changes one byte in a copy of the accepted packet, so a case has a single cause of refusal.
  // Offset 3 + 12 + 2 is extension byte 2, with the rate index in the high nibble and the bits
  // index in the low one; byte 3 holds channel and codec index the same way.
  auto with = [&](int offset, uint8_t value) {
    std::vector<uint8_t> p = good;
    p[static_cast<size_t>(offset)] = value;
    return p;
  };
  std::vector<uint8_t> shorter(good.begin(), good.end() - 1);
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  // A payload of 32768 bytes: the length field reads as negative.
  std::vector<uint8_t> huge(32768 + 15, 0);
  huge[1] = 0x80;
  huge[2] = 12;
  // Lengths that add up around a short extension.
  std::vector<uint8_t> shortExtension = {0x02, 0x00, 0x02, 0xAA, 0xBB, 0x01, 0x00};
  std::vector<Case> cases = {
      {"one byte short", shorter, PacketBits::kAny},
      {"one byte long", longer, PacketBits::kAny},
      {"payload of 32768 bytes", huge, PacketBits::kAny},
      {"extension shorter than 12", shortExtension, PacketBits::kAny},
      {"three bytes only", std::vector<uint8_t>{0, 0, 0}, PacketBits::kAny},
      {"rate index 8 (96000 Hz)", Packet(4, AudioPacketFormat{96000, 16, 1, 0}, 0), PacketBits::kAny},
      {"rate index 15", with(3 + 12 + 2, 0xF1), PacketBits::kAny},
      {"bits index 2", with(3 + 12 + 2, 0x02), PacketBits::kAny},
      {"channel index 2", with(3 + 12 + 3, 0x20), PacketBits::kAny},
      {"codec index 6", with(3 + 12 + 3, 0x06), PacketBits::kAny},
      {"8 bits in a 16-bit reader", with(3 + 12 + 2, 0x00), PacketBits::kSixteenOnly},
  };
  for (const Case& c : cases) {
    ParsedAudioPacket parsed;
    // A marker no valid packet yields; finding it afterwards shows the field was not written.
    parsed.payloadLength = -7;
    EXPECT_EQ(ParseAudioPacket(c.packet.data(), static_cast<int>(c.packet.size()), c.bits, &parsed), 1) << c.what;
    EXPECT_EQ(parsed.payloadLength, -7) << c.what << ": a refusal leaves the output alone";
  }
  EXPECT_EQ(ParseAudioPacket(nullptr, 27, PacketBits::kAny, nullptr), 1);
}

TEST(AudioPacketTest, ExtensionTypeIsIgnoredAndEightBitsPassThePlainReader) {
  std::vector<uint8_t> p = Packet(3, AudioPacketFormat{16000, 8, 2, 2}, 7);
  p[3 + 3] = 0x7F;  // extension type
  ParsedAudioPacket parsed;
  ASSERT_EQ(ParseAudioPacket(p.data(), static_cast<int>(p.size()), PacketBits::kAny, &parsed), 0);
  EXPECT_EQ(parsed.bitsPerSample, 8);
  EXPECT_EQ(parsed.channels, 2);
  EXPECT_EQ(parsed.codecType, kCodecSpeex);
}

TEST(AudioPacketTest, WriterRefusesWhatDoesNotFit) {
  uint8_t payload[4] = {};
  uint8_t out[18];
  EXPECT_EQ(WriteAudioPacket(payload, 4, 0, AudioPacketFormat{8000, 16, 1, 0}, out, 18), -1);
  // 3 + 15 fills the 18 bytes exactly, while the 4-byte payload above needs 19.
  EXPECT_EQ(WriteAudioPacket(payload, 3, 0, AudioPacketFormat{8000, 16, 1, 0}, out, 18), 18);
  std::vector<uint8_t> big(70000);
  std::vector<uint8_t> bigOut(70100);
  // 65536 is one more than a 16-bit length can hold. The buffer has room for all 65551 bytes, so
  // it is the length that is refused.
  EXPECT_EQ(WriteAudioPacket(big.data(), 65536, 0, AudioPacketFormat{8000, 16, 1, 0}, bigOut.data(), 70100), -1);
}

}  // namespace
}  // namespace avcore::audio
