// What each software video plug-in supplies to the shared exports
// (soft_codec_imp.cpp).
#pragma once

#include <cstdint>

#include "codec/codec_logger.h"
#include "codec/video_codec.h"

#define X264PLUG_API extern "C" __attribute__((visibility("default")))

namespace x264plug {

// A new codec: an encoder for a non-zero `encoder`, else a decoder;
// nullptr when none can be made.
IVideoCodec* create_codec(uint32_t encoder, void* user, const codec::CodecLogger& log);

}  // namespace x264plug
