// ADTS framing of raw AAC-LC frames: the 7-byte header without CRC that
// FAAD2 (and every AAC player) recognises on the first frame. Pure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace aacplug {

constexpr size_t kAdtsHeaderBytes = 7;
// Longest frame an ADTS header can describe (13-bit length, header included).
constexpr size_t kAdtsMaxFrameBytes = 8191;

// The sampling-frequency index of `sample_rate`, or -1 for a rate ADTS has
// no index for.
int adts_rate_index(int sample_rate);

// Writes the header of an AAC-LC frame of `payload_bytes` into `out`.
// False (nothing written) for an unknown rate, a channel count outside 1..7
// or a frame too long for the header.
bool write_adts_header(uint8_t* out, int sample_rate, int channels, size_t payload_bytes);

}  // namespace aacplug
