// SpeexPlug's plain exports: SpeexEncode for a non-zero encoder flag, SpeexDecode otherwise
// (see audio_plugin.h).
#include "audio_plugin.h"
#include "speex_codec.h"

#define SPEEXPLUG_API __attribute__((visibility("default")))

REPLAYER_AUDIO_PLUGIN(SPEEXPLUG_API, SpeexPlugTraits, "speex_codec_imp", "SpeexCodec",
                      "%s : %s SpeexCodec Init Failed, line :%d",
                      speexplug::make_speex_encoder, speexplug::make_speex_decoder)
