// AacPlug's plain exports: AACEncode for a non-zero encoder flag, AACDecode otherwise
// (see audio_plugin.h).
#include "aac_decode.h"
#include "aac_encode.h"
#include "audio_plugin.h"

#define AACPLUG_API __attribute__((visibility("default")))

REPLAYER_AUDIO_PLUGIN(AACPLUG_API, AacPlugTraits, "aac_codec_imp", "AACCodec",
                      "%s : %sAACCodec Init Failed, line :%d",
                      aacplug::make_aac_encoder, aacplug::make_aac_decoder)
