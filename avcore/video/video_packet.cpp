/*
 * Takes one packet apart in a single pass. The header gives both lengths, and no data or extension
 * byte is read until their sum matches the received length. Size, codec and orientation then come
 * from the extension or, without one, from the caller's size and the look of the data. Each check
 * stands before the first write to the result, which is filled in one go at the end.
 */
#include "avcore/video/video_packet.h"

#include "avcore/tracelog/trace_log.h"

namespace avcore {
namespace {

// Built byte by byte, so the packet needs no alignment and the host's byte order does not matter.
uint32_t ReadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t ReadU16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

int64_t ReadI64(const uint8_t* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
  return static_cast<int64_t>(value);
}

// Codec index of a packet without extension: HEVC data repeats the start
// code right after its prefix byte.
int GuessCodecIndex(const uint8_t* data, int length) {
  static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
  // Nine bytes are two start codes of four with the prefix byte between them; with fewer the loop
  // would read past the data.
  if (length < 9) return 0;
  for (int i = 0; i < 4; ++i)
    if (data[i] != kStart[i] || data[5 + i] != kStart[i]) return 0;
  return 2;
}

}  // namespace

int ReadVideoPacket(const uint8_t* packet, int length, int currentWidth, int currentHeight,
                    VideoPacketInfo* out, PacketExtension rule) {
  if (packet == nullptr || length < kVideoPacketHeaderBytes) {
    LogError("Receive error video data, calclen : %d, receive len : %d", kVideoPacketHeaderBytes, length);
    return 1;
  }
  const uint32_t header = ReadU32(packet);
  // The length is taken with its sign: bit 31 makes it negative.
  const int dataLength = static_cast<int32_t>(header) >> 8;
  // Header bytes 0F 10 00 00 read as 0x0000100F: data length 16, extension length 15, so the whole
  // packet must be 35 bytes.
  const int extensionLength = static_cast<int>(header & 0xff);
  // Turns away negative lengths too, and makes data[4], the unit type byte read below, certain to
  // exist.
  if (dataLength < kVideoUnitHeaderBytes) {
    LogError("Analysis video invalid dataLen[%d]", dataLength);
    return 1;
  }
  const bool layoutAllowed = rule == PacketExtension::kWithLayout && extensionLength > kVideoPacketExtensionBytes;
  if (extensionLength != 0 && extensionLength != kVideoPacketExtensionBytes && !layoutAllowed) {
    LogError("Receive error video extension length : %d", extensionLength);
    return 1;
  }
  const int64_t expected = int64_t{kVideoPacketHeaderBytes} + dataLength + extensionLength;
  if (expected != length) {
    LogError("Receive error video data, calclen : %lld, receive len : %d", static_cast<long long>(expected),
             length);
    return 1;
  }

  const uint8_t* data = packet + kVideoPacketHeaderBytes;
  int width = currentWidth, height = currentHeight, codecIndex = 0, orientationIndex = 0;
  if (extensionLength != 0) {
    const uint8_t* ext = data + dataLength;
    // Read as signed: a stored 0x8000 or more turns negative and fails the lower bound below.
    width = static_cast<int16_t>(ReadU16(ext + 2));
    height = static_cast<int16_t>(ReadU16(ext + 4));
    // A byte of 0x21 gives codec index 2 and orientation index 1, which is reported as 90 degrees.
    codecIndex = ext[6] >> 4;
    orientationIndex = ext[6] & 0x0f;
  } else {
    codecIndex = GuessCodecIndex(data, dataLength);
  }
  // Also covers the caller's current size, which a packet without extension takes over.
  if (width < 1 || width > kMaxVideoWidth || height < 1 || height > kMaxVideoHeight) {
    LogError("Analyze video get invalid width or height : %dx%d", width, height);
    return 1;
  }
  if (codecIndex > 3) {
    LogError("Analyze video get invalid codec index : %d", codecIndex);
    return 1;
  }
  if (orientationIndex > 3) {
    LogError("Receive error VideoOriention : %d", orientationIndex);
    return 1;
  }
  if (codecIndex == 1) {
    LogError("Only h264 h264_kp and hevc codec supported");
    return 1;
  }

  // The -1 is never handed out, since index 1 was refused above.
  static constexpr int kCodecOfIndex[4] = {kCodecH264, -1, kCodecHevc, kCodecH264Kp};
  out->data = data;
  out->length = dataLength;
  out->unitType = data[4] & 0x1f;
  out->codec = kCodecOfIndex[codecIndex];
  out->width = width;
  out->height = height;
  out->orientation = orientationIndex * 90;
  out->hasExtension = extensionLength != 0;
  out->extension = extensionLength != 0 ? data + dataLength : nullptr;
  out->extensionLength = extensionLength;
  out->lastEightBytes = ReadI64(packet + length - 8);  // length >= 9 here
  const bool parameterSet = out->unitType == kUnitSps || out->unitType == kUnitPps;
  // The stamp follows seven bytes of marker, width, height and codec. With a layout behind the
  // extension it is not the packet's last eight bytes.
  const int64_t stamp = extensionLength != 0 ? ReadI64(data + dataLength + 7) : out->lastEightBytes;
  out->timestamp = parameterSet ? 0 : stamp;
  out->decodeOnly = !parameterSet && extensionLength == kVideoPacketExtensionBytes &&
                    ReadU16(data + dataLength) == kMarkerDecodeOnly;
  return 0;
}

}  // namespace avcore
