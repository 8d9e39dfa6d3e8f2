// The parameter check every audio codec of the plug-ins runs at Init.
// Thread-safe (no state).
#pragma once

#include <cstdint>

#include "codec/audio_codec.h"
#include "codec/codec_logger.h"

namespace audiocodec {

// Name of an audio type code in logs ("aac", "speex", "g711 alaw", "heaac",
// "opus", "g711 ulaw", "cng"), or "(null)" for an unknown code.
const char* audio_type_name(uint32_t type);

// Logs the parameters and checks them in this order: 1 or 2 channels,
// 16 bits per sample (the codecs convert 16-bit samples only), a sample
// rate of 8000, 16000, 32000 or 48000 Hz and, for encoders, a bit rate of
// 0 or more. 0, or -1 after logging the first failure. The type code is not
// checked here.
int32_t check_audio_param(const AudioCodecParam* param, bool encoder, const char* source,
                          const char* function, const codec::CodecLogger& log);

}  // namespace audiocodec
