/*
 * Builds and takes apart the binary audio packet. WriteAudioPacket turns format values into table
 * indexes and ParseAudioPacket turns them back, so both ends must agree on AudioFormatTables. The
 * two stamp functions look only at the lengths and the last 8 bytes, so they work without decoding
 * the format. Nothing is kept between calls.
 */
#include "avcore/audio/audio_packet.h"

#include <cstring>

#include "avcore/tracelog/trace_log.h"
#include "codec/codec_types.h"

namespace avcore::audio {
namespace {

// A value not in the table gives N, one past the last index. Each result shares a byte with
// another index, so it has to fit in 4 bits.
template <size_t N>
int IndexIn(const int (&table)[N], int value) {
  for (size_t i = 0; i < N; ++i)
    if (table[i] == value) return static_cast<int>(i);
  return static_cast<int>(N);
}

// Goes from the last byte, the most significant, down to the first, so the result depends on
// neither host byte order nor alignment.
uint64_t ReadU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

uint32_t AudioTypeCodeOf(int codecType) {
  switch (codecType) {
    case kCodecSpeex: return codec::kTypeSpeex;
    case kCodecAlaw: return codec::kTypeAlaw;
    case kCodecUlaw: return codec::kTypeUlaw;
    case kCodecOpus: return codec::kTypeOpus;
    case kCodecAac: return codec::kTypeAac;
    case kCodecCng: return codec::kTypeCng;
    default: return 0;
  }
}

const char* AudioCodecNameOf(int codecType) {
  switch (codecType) {
    case kCodecSpeex: return "SPEEX";
    case kCodecAlaw: return "ALAW";
    case kCodecUlaw: return "ULAW";
    case kCodecOpus: return "OPUS";
    case kCodecAac: return "AAC";
    case kCodecCng: return "CNG";
    default: return "";
  }
}

int WriteAudioPacket(const uint8_t* payload, int length, uint64_t timestamp, const AudioPacketFormat& format,
                     uint8_t* out, int capacity) {
  // The length is bounded before it is added to, so the capacity sum cannot overflow.
  if (length < 0 || length > 0xFFFF || (length > 0 && payload == nullptr) || out == nullptr ||
      capacity < length + kAudioPacketOverheadBytes)
    return -1;
  int rate = IndexIn(AudioFormatTables::kSampleRates, format.sampleRate);
  int bits = IndexIn(AudioFormatTables::kBitsPerSample, format.bitsPerSample);
  int channels = IndexIn(AudioFormatTables::kChannels, format.channels);
  // The format already carries an index here, not a value; one out of range becomes 6, the table's
  // size, as IndexIn does for the others.
  int codecIndex = format.codecIndex >= 0 && format.codecIndex < 6 ? format.codecIndex : 6;
  out[0] = static_cast<uint8_t>(length & 0xFF);
  out[1] = static_cast<uint8_t>((length >> 8) & 0xFF);
  out[2] = kAudioPacketExtensionBytes;
  if (length > 0) std::memcpy(out + 3, payload, static_cast<size_t>(length));
  uint8_t* ext = out + 3 + length;
  ext[0] = 1;
  ext[1] = 0;
  // 16000 Hz is index 2 and 16 bits is index 1, giving 0x21.
  ext[2] = static_cast<uint8_t>((rate << 4) | bits);
  ext[3] = static_cast<uint8_t>((channels << 4) | codecIndex);
  for (int i = 0; i < 8; ++i) ext[4 + i] = static_cast<uint8_t>(timestamp >> (8 * i));
  return length + kAudioPacketOverheadBytes;
}

int ParseAudioPacket(const uint8_t* packet, int length, PacketBits bits, ParsedAudioPacket* out) {
  if (packet == nullptr || length < kAudioPacketHeadBytes) {
    LogError("Receive error audio data, calclen : %d, receive len : %d", -1, length);
    return 1;
  }
  int payloadLength = static_cast<int16_t>(packet[0] | (packet[1] << 8));
  int extensionLength = static_cast<int8_t>(packet[2]);
  int calculated = payloadLength + extensionLength + kAudioPacketHeadBytes;
  // The sum must match exactly. Together with the minimum checks below, this keeps the payload and
  // the extension inside the packet: 160 payload bytes need a length of 175.
  if (calculated != length) {
    LogError("Receive error audio data, calclen : %d, receive len : %d", calculated, length);
    return 1;
  }
  // The format bytes and the timestamp must lie inside the extension.
  if (payloadLength < 0 || extensionLength < kAudioPacketExtensionBytes) {
    LogError("Receive error audio data, extension length : %d", extensionLength);
    return 1;
  }
  // The extension type in ext[0] and ext[1] is not checked.
  const uint8_t* ext = packet + kAudioPacketHeadBytes + payloadLength;
  int rateIndex = ext[2] >> 4;
  int bitsIndex = ext[2] & 0x0F;
  int channelIndex = ext[3] >> 4;
  int codecIndex = ext[3] & 0x0F;
  // These limits are the last indexes of the tables written out as numbers; a table that grows
  // needs its limit raised here, and for codecs also the 6 in WriteAudioPacket.
  if (rateIndex > 7) {
    LogError("Analysis audio ext get invalid samplerate index[%d]", rateIndex);
    return 1;
  }
  if (bitsIndex > 1) {
    LogError("Analysis audio ext get invalid bitspersample index[%d]", bitsIndex);
    return 1;
  }
  if (channelIndex > 1) {
    LogError("Analysis audio ext get invalid channel index[%d]", channelIndex);
    return 1;
  }
  if (codecIndex > 5) {
    LogError("Analysis audio ext get invalid codec index[%d]", codecIndex);
    return 1;
  }
  // Filled locally and copied out at the end, so a refused packet leaves *out as it was.
  ParsedAudioPacket parsed;
  parsed.sampleRate = AudioFormatTables::kSampleRates[rateIndex];
  parsed.bitsPerSample = AudioFormatTables::kBitsPerSample[bitsIndex];
  parsed.channels = AudioFormatTables::kChannels[channelIndex];
  parsed.codecType = AudioFormatTables::kCodecTypes[codecIndex];
  if (bits == PacketBits::kSixteenOnly && parsed.bitsPerSample != 16) {
    LogError("Invalid bitspersample[%d]", parsed.bitsPerSample);
    return 1;
  }
  parsed.payload = packet + kAudioPacketHeadBytes;
  parsed.payloadLength = payloadLength;
  // Taken from the end of the packet, not from ext + 4. With a 12-byte extension both are the same
  // place; with a longer one the stamp is expected in its last 8 bytes, as the stamp functions
  // below also assume.
  parsed.timestamp = ReadU64(packet + length - 8);
  *out = parsed;
  return 0;
}

namespace {

// The lengths ParseAudioPacket checks before anything else.
bool LengthsAddUp(const uint8_t* packet, int length) {
  if (packet == nullptr || length < kAudioPacketHeadBytes) return false;
  const int payloadLength = static_cast<int16_t>(packet[0] | (packet[1] << 8));
  const int extensionLength = static_cast<int8_t>(packet[2]);
  // Must stay in step with ParseAudioPacket, or packets could be restamped that it refuses for
  // their lengths.
  return payloadLength >= 0 && extensionLength >= kAudioPacketExtensionBytes &&
         payloadLength + extensionLength + kAudioPacketHeadBytes == length;
}

}  // namespace

bool ReadAudioPacketStamp(const uint8_t* packet, int length, uint64_t* stamp) {
  if (stamp == nullptr || !LengthsAddUp(packet, length)) return false;
  *stamp = ReadU64(packet + length - 8);
  return true;
}

bool RestampAudioPacket(const uint8_t* packet, int length, uint64_t stamp, std::vector<uint8_t>* restamped) {
  if (restamped == nullptr || !LengthsAddUp(packet, length)) return false;
  // The source must not lie inside *restamped, since assign does not allow a range from the vector
  // itself.
  restamped->assign(packet, packet + length);
  uint8_t* at = restamped->data() + length - 8;
  for (int i = 0; i < 8; ++i) at[i] = static_cast<uint8_t>(stamp >> (8 * i));
  return true;
}

}  // namespace avcore::audio
