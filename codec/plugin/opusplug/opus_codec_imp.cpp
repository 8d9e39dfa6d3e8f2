// OpusPlug's plain exports: OpusEncode for a non-zero encoder flag, OpusDecode otherwise
// (see audio_plugin.h).
#include "audio_plugin.h"
#include "opus_codec.h"

#define OPUSPLUG_API __attribute__((visibility("default")))

REPLAYER_AUDIO_PLUGIN(OPUSPLUG_API, OpusPlugTraits, "opus_codec_imp", "OpusCodec",
                      "%s : %s OpusCodec Init Failed, line :%d",
                      opusplug::make_opus_encoder, opusplug::make_opus_decoder)
