// The unit writer of video_packet_writer.h, apart from the elementary-stream
// cutter so that the send streams build it in without the NAL parser.
#include <cstring>

#include "avcore/video/video_packet.h"
#include "avcore/video/video_packet_writer.h"

namespace avcore {
namespace {

// Writes the low byte first and returns the place after the last one, so calls can be chained:
// 0x1234 in two bytes becomes 34 12.
uint8_t* PutLe(uint8_t* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) *out++ = static_cast<uint8_t>(value >> (8 * i));
  return out;
}

bool ShortStart(const uint8_t* unit, size_t length) {
  return length >= 3 && unit[0] == 0 && unit[1] == 0 && unit[2] == 1;
}

}  // namespace

// Does all the refusing for the writer: 0 means no packet. A 20-byte unit of type 5 with a
// three-byte start code counts as 21 data bytes, so its packet takes 4 + 21 + 15 = 40.
size_t VideoPacketSize(const uint8_t* unit, size_t length) {
  const size_t data = length + (ShortStart(unit, length) ? 1 : 0);
  if (unit == nullptr || data < 5) return 0;
  // The unit type byte follows the start code, so its index depends on whether that has three or
  // four bytes.
  const uint8_t header = ShortStart(unit, length) ? unit[3] : unit[4];
  const int type = header & 0x1f;
  const size_t total = 4 + data + (type != 7 && type != 8 ? 15 : 0);
  return total > static_cast<size_t>(kMaxVideoPacketBytes) ? 0 : total;
}

// Works out data length and extension by the same rules as VideoPacketSize. The two must stay in
// step, because the caller sizes the buffer by that result.
size_t WriteVideoPacketTo(uint8_t* out, const uint8_t* unit, size_t length, const VideoPacketFields& fields) {
  const size_t total = VideoPacketSize(unit, length);
  if (total == 0) return 0;
  const bool shortStart = ShortStart(unit, length);
  const size_t data = length + (shortStart ? 1 : 0);
  const uint8_t header = shortStart ? unit[3] : unit[4];
  const int type = header & 0x1f;
  const bool extension = type != 7 && type != 8;
  // For 21 data bytes with an extension the header is 0x150F, stored as 0F 15 00 00.
  uint8_t* p = PutLe(out, (uint64_t(data) << 8) | (extension ? 15u : 0u), 4);
  if (shortStart) *p++ = 0;
  std::memcpy(p, unit, length);
  p += length;
  if (extension) {
    // The order and widths of these fields must match the offsets ReadVideoPacket uses: 0, 2, 4, 6
    // and 7.
    p = PutLe(p, kMarkerPicture, 2);
    p = PutLe(p, static_cast<uint16_t>(fields.width), 2);
    p = PutLe(p, static_cast<uint16_t>(fields.height), 2);
    *p++ = static_cast<uint8_t>((fields.codecIndex & 0xf) << 4 | (fields.orientationIndex & 0xf));
    PutLe(p, fields.timestamp, 8);
  }
  return total;
}

namespace {

// Where the extension of a frame packet (not a parameter set) starts; 0
// when the packet has none or its lengths do not add up.
size_t FrameExtensionAt(const uint8_t* packet, int length) {
  if (packet == nullptr || length < kVideoPacketHeaderBytes) return 0;
  const uint32_t header = uint32_t{packet[0]} | uint32_t{packet[1]} << 8 | uint32_t{packet[2]} << 16 |
                          uint32_t{packet[3]} << 24;
  const int dataLength = static_cast<int32_t>(header) >> 8;
  const int extensionLength = static_cast<int>(header & 0xff);
  // Longer extensions pass, so a document packet's stamp can be read and replaced as well.
  if (dataLength < kVideoUnitHeaderBytes || extensionLength < kVideoPacketExtensionBytes) return 0;
  if (int64_t{kVideoPacketHeaderBytes} + dataLength + extensionLength != length) return 0;
  const int unitType = packet[kVideoPacketHeaderBytes + 4] & 0x1f;
  if (unitType == kUnitSps || unitType == kUnitPps) return 0;
  // At least 4 + 5 = 9 for a packet that passed, which leaves 0 free to mean none.
  return static_cast<size_t>(kVideoPacketHeaderBytes + dataLength);
}

}  // namespace

bool MarkVideoPacketDecodeOnly(const uint8_t* packet, int length, std::vector<uint8_t>* marked) {
  const size_t at = FrameExtensionAt(packet, length);
  // The extension has to end the packet exactly, which keeps out packets with a layout behind it.
  if (at == 0 || marked == nullptr || static_cast<int>(at) + kVideoPacketExtensionBytes != length) return false;
  marked->assign(packet, packet + length);
  PutLe(marked->data() + at, kMarkerDecodeOnly, 2);
  return true;
}

bool ReadVideoPacketStamp(const uint8_t* packet, int length, uint64_t* stamp) {
  const size_t extension = FrameExtensionAt(packet, length);
  if (extension == 0 || stamp == nullptr) return false;
  uint64_t value = 0;
  // Starts at the highest byte, the last of the eight, and shifts the lower ones in behind it.
  for (int i = 7; i >= 0; --i) value = value << 8 | packet[extension + 7 + static_cast<size_t>(i)];
  *stamp = value;
  return true;
}

bool RestampVideoPacket(const uint8_t* packet, int length, int64_t stamp, std::vector<uint8_t>* restamped) {
  const size_t extension = FrameExtensionAt(packet, length);
  if (extension == 0 || restamped == nullptr) return false;
  // The input stays as it is; the new stamp goes into the copy, at the same offset.
  restamped->assign(packet, packet + length);
  PutLe(restamped->data() + extension + 7, static_cast<uint64_t>(stamp), 8);
  return true;
}

bool StampUnstampedVideoPacket(const uint8_t* packet, int length, int64_t stamp, std::vector<uint8_t>* stamped) {
  uint64_t own = 0;
  // The order matters: a packet that is refused or has a stamp of its own stops the chain before
  // anything is copied.
  return ReadVideoPacketStamp(packet, length, &own) && own == 0 && RestampVideoPacket(packet, length, stamp, stamped);
}

}  // namespace avcore
