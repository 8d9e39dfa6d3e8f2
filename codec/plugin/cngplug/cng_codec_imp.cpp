// CngPlug's plain exports: CngEncode for a non-zero encoder flag, CngDecode otherwise
// (see audio_plugin.h).
#include "audio_plugin.h"
#include "cng_codec.h"

#define CNGPLUG_API __attribute__((visibility("default")))

REPLAYER_AUDIO_PLUGIN(CNGPLUG_API, CngPlugTraits, "cng_codec_imp", "CngCodec",
                      "%s : %s CngCodec Init Failed, line :%d",
                      cngplug::make_cng_encoder, cngplug::make_cng_decoder)
