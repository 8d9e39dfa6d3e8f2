/*
 * Wraps single units into packets and cuts a whole elementary stream into them. The cutter walks
 * the stream unit by unit, gives each a four-byte start code, puts the prefix before HEVC units
 * and passes the result to the same writer as single units. The picture count drives the time
 * stamps, and an HEVC VPS waits for the next SPS.
 */
#include "avcore/video/video_packet_writer.h"

#include "nal_units.h"

namespace avcore {
namespace {

// HEVC prefix bytes (the unit type seen by readers is their low five bits).
constexpr uint8_t kHevcParamPrefix = 0x27;
constexpr uint8_t kHevcPpsPrefix = 0x28;
constexpr uint8_t kHevcKeyPrefix = 0x25;
constexpr uint8_t kHevcFramePrefix = 0x21;

std::vector<uint8_t> HevcUnit(uint8_t prefix) { return {0, 0, 0, 1, prefix}; }

}  // namespace

std::vector<uint8_t> WriteVideoPacket(const uint8_t* unit, size_t length, const VideoPacketFields& fields) {
  // A refused unit has size 0, which makes the empty vector that callers test for.
  std::vector<uint8_t> packet(VideoPacketSize(unit, length));
  if (!packet.empty()) WriteVideoPacketTo(packet.data(), unit, length, fields);
  return packet;
}

std::vector<std::vector<uint8_t>> PacketizeElementaryStream(const std::vector<uint8_t>& stream,
                                                            ElementaryStream kind,
                                                            const PacketizeOptions& options) {
  using x264plug::NalSyntax;
  const bool hevc = kind == ElementaryStream::kHevc;
  const NalSyntax syntax = hevc ? NalSyntax::hevc : NalSyntax::h264;
  VideoPacketFields fields{options.width, options.height, hevc ? 2 : 0, options.orientationIndex, 0};
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> vps;  // HEVC: kept until its SPS arrives
  uint64_t pictures = 0;

  // Sees `fields` by reference, so the stamp must be set before each call. Units the writer
  // refuses are dropped silently.
  auto emit = [&](const std::vector<uint8_t>& unit) {
    std::vector<uint8_t> packet = WriteVideoPacket(unit.data(), unit.size(), fields);
    if (!packet.empty()) packets.push_back(std::move(packet));
  };

  size_t from = 0;
  x264plug::NalSpan nal;
  while (x264plug::next_nal(stream.data(), stream.size(), from, nal)) {
    from = nal.end;
    const uint8_t* begin = stream.data() + nal.begin;
    const size_t size = nal.end - nal.begin;
    const int type = x264plug::first_nal_type(syntax, begin, size);
    std::vector<uint8_t> unit;
    if (begin[2] == 1) unit.push_back(0);  // always a four-byte start code
    unit.insert(unit.end(), begin, begin + size);

    // In HEVC the types below 32 are slice data; a negative type counts as no picture.
    const bool picture = hevc ? (type >= 0 && type < 32) : (type >= 1 && type <= 5);
    // With a first stamp of 1000 and an interval of 40, the third picture gets 1000 + 2 * 40 =
    // 1080. Parameter sets carry no extension, so the value is not written for them.
    fields.timestamp = options.firstTimestamp + pictures * options.frameIntervalMs;
    if (!hevc) {
      if (type == 7 || type == 8 || picture) emit(unit);
    } else if (type == 32) {
      // Not cleared after use: a later SPS without a VPS of its own is joined with this one again.
      vps = unit;
    } else if (type == 33) {
      std::vector<uint8_t> joined = HevcUnit(kHevcParamPrefix);
      joined.insert(joined.end(), vps.begin(), vps.end());
      joined.insert(joined.end(), unit.begin(), unit.end());
      emit(joined);
    } else if (type == 34) {
      std::vector<uint8_t> joined = HevcUnit(kHevcPpsPrefix);
      joined.insert(joined.end(), unit.begin(), unit.end());
      emit(joined);
    } else if (picture) {
      // Types 16 to 21 are HEVC's random access pictures, where decoding can start.
      const bool key = type >= 16 && type <= 21;
      std::vector<uint8_t> joined = HevcUnit(key ? kHevcKeyPrefix : kHevcFramePrefix);
      joined.insert(joined.end(), unit.begin(), unit.end());
      emit(joined);
    }
    // Counted after the packet is made, so the first picture gets the first stamp unchanged.
    if (picture) ++pictures;
  }
  return packets;
}

}  // namespace avcore
