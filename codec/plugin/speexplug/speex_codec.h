// SpeexDecode and SpeexEncode: the engines of SpeexPlug, a stand-in over
// libspeex for the Speex audio that recordings carry ('spx'). One channel
// at 8000 (narrowband), 16000 (wideband) or 32000 Hz (ultra-wideband);
// the encoder turns each 20 ms of pushed PCM into one packet, the decoder
// decodes every frame of a pushed packet into one callback.
#pragma once

#include <memory>

#include "audio_engine.h"
#include "codec/codec_logger.h"

namespace speexplug {

std::unique_ptr<audiocodec::AudioEngine> make_speex_decoder(const codec::CodecLogger& log);
std::unique_ptr<audiocodec::AudioEngine> make_speex_encoder(const codec::CodecLogger& log);

}  // namespace speexplug
