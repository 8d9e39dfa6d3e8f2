// AudioPacket: one encoded audio frame as it travels between AvCore
// instances and lies in recordings. All fields little-endian:
//
//   u16 payload length L | u8 extension length (12) | L payload bytes |
//   u16 extension type (1) | u8 (rate index << 4) | bits index |
//   u8 (channel index << 4) | codec index | u64 timestamp (ms)
//
// The indexes name the format through AudioFormatTables, so a receiver can
// make (or remake) its decoder from the packet alone.
//
// Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <vector>

namespace avcore::audio {

constexpr int kAudioPacketHeadBytes = 3;
constexpr int kAudioPacketExtensionBytes = 12;
constexpr int kAudioPacketOverheadBytes = kAudioPacketHeadBytes + kAudioPacketExtensionBytes;
// The send side's packet buffer, and so the longest packet and the longest
// decoder frame a receiver keeps.
constexpr int kAudioPacketBufferBytes = 204800;

// Internal codec numbers (the "codec type").
enum AudioCodecType : int {
  kCodecSpeex = 1,
  kCodecAlaw = 2,
  kCodecUlaw = 3,
  kCodecOpus = 4,
  kCodecAac = 5,
  kCodecCng = 10,
};

// The four index tables; an index past a table's end is refused by readers.
struct AudioFormatTables {
  static constexpr int kSampleRates[8] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 64000};
  static constexpr int kBitsPerSample[2] = {8, 16};
  static constexpr int kChannels[2] = {1, 2};
  static constexpr int kCodecTypes[6] = {kCodecAlaw, kCodecUlaw, kCodecSpeex, kCodecOpus, kCodecAac, kCodecCng};
};

// The codec hub's type code for a codec type ('spx', 'alaw', ...); 0 for an
// unknown type.
uint32_t AudioTypeCodeOf(int codecType);
// "SPEEX", "ALAW", "ULAW", "OPUS", "AAC", "CNG"; "" for an unknown type.
const char* AudioCodecNameOf(int codecType);

struct AudioPacketFormat {
  int sampleRate = 0;
  int bitsPerSample = 0;
  int channels = 0;
  int codecIndex = 0;  // index into kCodecTypes; the send side's codecID
};

// Writes the packet for `payload` into `out`: the number of bytes written
// (length + 15), or -1 (nothing written) when the payload is longer than
// 65535 bytes or `capacity` is too small. A format value found in no table
// is written as that table's size, which every reader refuses.
int WriteAudioPacket(const uint8_t* payload, int length, uint64_t timestamp, const AudioPacketFormat& format,
                     uint8_t* out, int capacity);

// What a reader takes from an accepted packet. `payload` points into the
// packet.
struct ParsedAudioPacket {
  const uint8_t* payload = nullptr;
  int payloadLength = 0;
  uint64_t timestamp = 0;
  int sampleRate = 0;
  int bitsPerSample = 0;
  int channels = 0;
  int codecType = 0;
};

enum class PacketBits { kAny, kSixteenOnly };

// Checks one packet: 0 accepted (*out filled), 1 refused after logging the
// reason. Lengths that do not
// add up, an extension shorter than 12 bytes, an index past its table and,
// with kSixteenOnly, a bit width other than 16 are refused. Never reads
// outside [packet, packet + length).
int ParseAudioPacket(const uint8_t* packet, int length, PacketBits bits, ParsedAudioPacket* out);

// The time stamp of a packet whose lengths add up as ParseAudioPacket wants
// them (its format bytes are not looked at, nothing is logged): true with
// *stamp. Never reads outside [packet, packet + length).
bool ReadAudioPacketStamp(const uint8_t* packet, int length, uint64_t* stamp);

// A copy of such a packet stamped `stamp` instead: true with the copy in
// *restamped; false, *restamped untouched, for a packet
// ReadAudioPacketStamp refuses.
bool RestampAudioPacket(const uint8_t* packet, int length, uint64_t stamp, std::vector<uint8_t>* restamped);

}  // namespace avcore::audio
