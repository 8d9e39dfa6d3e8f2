// G711Decode and G711Encode: the engines of G711Plug (see audio_engine.h).
// Each push is one frame converted as a whole: the decoder expands A-law
// ('alaw') or µ-law (any other type) codes to 16-bit PCM, the encoder
// compresses 16-bit PCM to A-law or µ-law codes (it refuses other types at
// Init). Frames of any length up to the shell's push limit are converted
// without overflow. At most 26 frames wait for the encoder's worker; older
// ones are dropped.
#pragma once

#include <memory>

#include "audio_engine.h"
#include "codec/codec_logger.h"

namespace g711plug {

// Frames that may wait for an encoder, the new one included.
constexpr size_t kEncoderMaxFrames = 26;

std::unique_ptr<audiocodec::AudioEngine> make_g711_decoder(const codec::CodecLogger& log);
std::unique_ptr<audiocodec::AudioEngine> make_g711_encoder(const codec::CodecLogger& log);

}  // namespace g711plug
