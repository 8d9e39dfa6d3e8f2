// The video frame packet: the unit in which compressed video enters the
// receive stream (and leaves the send streams, and lies in recordings).
//
//   offset 0      u32 LE header: data length L in bits 8-31, extension
//                 length E (0 or 15; document packets also longer) in
//                 bits 0-7
//   offset 4      L bytes of Annex-B data, starting 00 00 00 01
//   offset 4+L    E bytes of extension: u16 marker (1; 2 in a document
//                 packet whose layout follows; 3 for a picture that is
//                 decoded but not shown), u16 width, u16 height,
//                 u8 codec (high nibble) and orientation (low nibble),
//                 u64 millisecond time stamp
//   offset 4+L+15 document packets only, when E > 15: the layout of the
//                 composed picture (layer_layout.h)
//
// HEVC data carries a five-byte prefix (start code and one type byte 0x27,
// 0x28, 0x25 or 0x21) so that the unit type is the low five bits of data
// byte 4 for both codecs.
//
// ReadVideoPacket checks everything before it reads it: it never reads
// outside [packet, packet + length). No state; safe from any thread.
#pragma once

#include <cstdint>

namespace avcore {

constexpr int kVideoPacketHeaderBytes = 4;
constexpr int kVideoPacketExtensionBytes = 15;
// Start code plus the byte that gives the unit type.
constexpr int kVideoUnitHeaderBytes = 5;
constexpr int kMaxVideoWidth = 4096;
constexpr int kMaxVideoHeight = 2160;

// The receive stream's codec numbers (the packet's codec index 0, 2, 3).
enum VideoRecvCodec : int { kCodecH264 = 0, kCodecHevc = 8, kCodecH264Kp = 9 };

// Unit types every reader tells apart.
constexpr int kUnitKeyFrame = 5;
constexpr int kUnitSps = 7;  // H.264 SPS; HEVC VPS and SPS
constexpr int kUnitPps = 8;

// Extension markers. A decode-only picture leads the decoder from a key
// frame up to the picture a seek went to; only that one is shown. Only a
// plain 15-byte extension carries it.
constexpr uint16_t kMarkerPicture = 1;
constexpr uint16_t kMarkerDecodeOnly = 3;

struct VideoPacketInfo {
  const uint8_t* data = nullptr;  // the Annex-B data inside the packet
  int length = 0;                 // L
  int unitType = 0;               // low five bits of data byte 4
  int codec = kCodecH264;         // VideoRecvCodec
  int width = 0;
  int height = 0;
  int orientation = 0;            // degrees: 0, 90, 180, 270
  // The frame's time stamp: 0 for units 7 and 8, else the extension's
  // stamp, or the packet's last eight bytes without an extension.
  int64_t timestamp = 0;
  // The packet's last eight bytes, whatever the unit (time-point reports).
  int64_t lastEightBytes = 0;
  bool hasExtension = false;
  bool decodeOnly = false;  // a frame whose extension marker is kMarkerDecodeOnly
  const uint8_t* extension = nullptr;  // E bytes inside the packet; null when E is 0
  int extensionLength = 0;             // E
};

// Which extension lengths a reader takes: 0 and 15, or (document streams)
// also anything above 15, where a layout follows the 15 bytes.
enum class PacketExtension { kPlain, kWithLayout };

// Checks and reads one packet of `length` bytes. A packet without extension
// takes `currentWidth` x `currentHeight` and orientation 0, and is HEVC when
// its data repeats the start code after the prefix byte.
// 0: *out filled (its data points into `packet`). 1: refused, with the
// reason logged; *out is unspecified.
// Refused: no whole header; L of 0 or less (bit 31 set included) or shorter
// than a unit header; E other than 0 and 15 (kWithLayout: E from 1 to 14);
// a length other than 4 + L + E;
// a size outside 1-4096 x 1-2160; a codec index outside 0-3 or equal to 1;
// an orientation index outside 0-3.
int ReadVideoPacket(const uint8_t* packet, int length, int currentWidth, int currentHeight,
                    VideoPacketInfo* out, PacketExtension rule = PacketExtension::kPlain);

}  // namespace avcore
