// AACEncode: the AAC encoder engine of AacPlug (see audio_engine.h), on
// FFmpeg's native "aac" encoder (AAC-LC) with ADTS framing on every output
// frame. Pushed 16-bit PCM is assembled by the shell into frames of the
// encoder's frame size (1024 samples per channel); outputs carry the
// input frames' timestamps in input order, whatever the encoder's delay.
// The configured bit rate is given to the encoder when it is above 0 (else
// 64 kbit/s per channel), within what AAC-LC can carry at the rate.
#pragma once

#include <memory>

#include "audio_engine.h"
#include "codec/codec_logger.h"

namespace aacplug {

std::unique_ptr<audiocodec::AudioEngine> make_aac_encoder(const codec::CodecLogger& log);

}  // namespace aacplug
