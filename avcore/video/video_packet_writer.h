// Writing video frame packets (the format of video_packet.h) from Annex-B
// units, the way the send streams do, and cutting a whole ffmpeg-made
// H.264 or HEVC elementary stream into the packets a recording holds.
// Used by tests, benchmarks and fixture generators. No state; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace avcore {

// The largest packet a writer produces (a 4096 x 2160 I420 picture).
constexpr int kMaxVideoPacketBytes = 13271040;

struct VideoPacketFields {
  int width = 0;
  int height = 0;
  int codecIndex = 0;        // 0 H.264, 2 HEVC, 3 H.264 KP
  int orientationIndex = 0;  // 0-3 for 0, 90, 180, 270 degrees
  uint64_t timestamp = 0;    // ms
};

// One packet around `unit` (Annex-B, three- or four-byte start code; a
// three-byte one gets a zero byte in front). Units of type 7 and 8 (low
// five bits of data byte 4) get no extension, all others the 15-byte one.
// Empty when the unit is shorter than a unit header or the packet would
// exceed kMaxVideoPacketBytes.
std::vector<uint8_t> WriteVideoPacket(const uint8_t* unit, size_t length, const VideoPacketFields& fields);

// The same into a buffer the caller keeps (the send streams reuse one):
// the packet's size, 0 when no packet can be made (as above).
size_t VideoPacketSize(const uint8_t* unit, size_t length);
// Writes the packet of `unit` into `out`, which holds at least
// VideoPacketSize bytes; returns that size (0: nothing written).
size_t WriteVideoPacketTo(uint8_t* out, const uint8_t* unit, size_t length, const VideoPacketFields& fields);

enum class ElementaryStream { kH264, kHevc };

struct PacketizeOptions {
  int width = 0;  // written into every extension
  int height = 0;
  uint64_t firstTimestamp = 0;
  uint64_t frameIntervalMs = 40;  // one picture per interval
  int orientationIndex = 0;
};

// Cuts an elementary stream into packets in send order: H.264 SPS and PPS
// alone, one packet per picture (slice units of one picture; other units
// such as SEI and AUD left out); HEVC as the send stream writes it (0x27
// VPS+SPS, 0x28 PPS, 0x25 key and 0x21 other pictures). Pictures are
// stamped firstTimestamp + n * frameIntervalMs. Assumes one slice per
// picture, as ffmpeg's x264 and x265 write by default.
std::vector<std::vector<uint8_t>> PacketizeElementaryStream(const std::vector<uint8_t>& stream,
                                                            ElementaryStream kind,
                                                            const PacketizeOptions& options);

// A picture that came without a time stamp of its own (an extension
// stamped 0) with the millisecond time `stamp`, as if its sender had
// stamped it: true with the stamped copy in *stamped. False, *stamped
// untouched, for a packet that keeps its own stamp: a stamped picture, a
// unit 7 or 8, a packet without extension, and anything whose lengths do
// not add up (the rules of ReadVideoPacket, video_packet.h). Reads only
// inside [packet, packet + length).
bool StampUnstampedVideoPacket(const uint8_t* packet, int length, int64_t stamp, std::vector<uint8_t>* stamped);

// The time stamp of a picture packet, 0 for an unstamped one: true with
// *stamp; false for what StampUnstampedVideoPacket refuses whatever its
// stamp (a unit 7 or 8, no extension, lengths that do not add up).
bool ReadVideoPacketStamp(const uint8_t* packet, int length, uint64_t* stamp);

// A copy of a picture packet stamped `stamp` whatever it carried: true with
// the copy in *restamped; false, *restamped untouched, where
// ReadVideoPacketStamp is false.
bool RestampVideoPacket(const uint8_t* packet, int length, int64_t stamp, std::vector<uint8_t>* restamped);

// A copy of a frame packet with its extension marked kMarkerDecodeOnly:
// true with the copy in *marked. False, *marked untouched, for a unit 7 or
// 8, a packet without the plain 15-byte extension (none, or a document
// packet's with its layout) and anything whose lengths do not add up.
bool MarkVideoPacketDecodeOnly(const uint8_t* packet, int length, std::vector<uint8_t>* marked);

}  // namespace avcore
