// CngDecode and CngEncode: the engines of CngPlug, a minimal comfort-noise
// codec standing in for the comfort noise that recordings carry ('cng').
// A packet is one byte: the noise level in -dBov (0 loudest, 127 quietest,
// as the first byte of an RFC 3389 payload; further bytes are ignored).
// The encoder measures each push's level and sends one such byte; the
// decoder answers each packet with 20 ms of white noise at that level.
#pragma once

#include <cstdint>
#include <memory>

#include "audio_engine.h"
#include "codec/codec_logger.h"

namespace cngplug {

// The -dBov level (0..127) of `count` 16-bit samples.
uint8_t noise_level(const int16_t* samples, size_t count);
// The RMS amplitude of a -dBov level.
double level_amplitude(uint8_t level);

std::unique_ptr<audiocodec::AudioEngine> make_cng_decoder(const codec::CodecLogger& log);
std::unique_ptr<audiocodec::AudioEngine> make_cng_encoder(const codec::CodecLogger& log);

}  // namespace cngplug
