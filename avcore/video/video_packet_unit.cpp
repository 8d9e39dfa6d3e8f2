// The unit writer of video_packet_writer.h, apart from the elementary-stream
// cutter so that the send streams build it in without the NAL parser.
#include <cstring>

#include "avcore/video/video_packet_writer.h"

namespace avcore {
namespace {

uint8_t* PutLe(uint8_t* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) *out++ = static_cast<uint8_t>(value >> (8 * i));
  return out;
}

bool ShortStart(const uint8_t* unit, size_t length) {
  return length >= 3 && unit[0] == 0 && unit[1] == 0 && unit[2] == 1;
}

}  // namespace

size_t VideoPacketSize(const uint8_t* unit, size_t length) {
  const size_t data = length + (ShortStart(unit, length) ? 1 : 0);
  if (unit == nullptr || data < 5) return 0;
  const uint8_t header = ShortStart(unit, length) ? unit[3] : unit[4];
  const int type = header & 0x1f;
  const size_t total = 4 + data + (type != 7 && type != 8 ? 15 : 0);
  return total > static_cast<size_t>(kMaxVideoPacketBytes) ? 0 : total;
}

size_t WriteVideoPacketTo(uint8_t* out, const uint8_t* unit, size_t length, const VideoPacketFields& fields) {
  const size_t total = VideoPacketSize(unit, length);
  if (total == 0) return 0;
  const bool shortStart = ShortStart(unit, length);
  const size_t data = length + (shortStart ? 1 : 0);
  const uint8_t header = shortStart ? unit[3] : unit[4];
  const int type = header & 0x1f;
  const bool extension = type != 7 && type != 8;
  uint8_t* p = PutLe(out, (uint64_t(data) << 8) | (extension ? 15u : 0u), 4);
  if (shortStart) *p++ = 0;
  std::memcpy(p, unit, length);
  p += length;
  if (extension) {
    p = PutLe(p, 1, 2);
    p = PutLe(p, static_cast<uint16_t>(fields.width), 2);
    p = PutLe(p, static_cast<uint16_t>(fields.height), 2);
    *p++ = static_cast<uint8_t>((fields.codecIndex & 0xf) << 4 | (fields.orientationIndex & 0xf));
    PutLe(p, fields.timestamp, 8);
  }
  return total;
}

}  // namespace avcore
