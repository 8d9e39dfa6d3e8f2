// OpusDecode and OpusEncode: the engines of OpusPlug, a stand-in over
// libopus for the Opus audio that recordings carry ('opus'). One or two
// channels at 8000, 16000 or 48000 Hz; the encoder turns each 20 ms of
// pushed PCM into one packet, the decoder decodes each pushed packet (up
// to 120 ms) into one callback.
#pragma once

#include <memory>

#include "audio_engine.h"
#include "codec/codec_logger.h"

namespace opusplug {

std::unique_ptr<audiocodec::AudioEngine> make_opus_decoder(const codec::CodecLogger& log);
std::unique_ptr<audiocodec::AudioEngine> make_opus_encoder(const codec::CodecLogger& log);

}  // namespace opusplug
