// G711Plug's plain exports: G711Encode for a non-zero encoder flag, G711Decode otherwise
// (see audio_plugin.h).
#include "audio_plugin.h"
#include "g711_codec.h"

#define G711PLUG_API __attribute__((visibility("default")))

REPLAYER_AUDIO_PLUGIN(G711PLUG_API, G711PlugTraits, "g711_codec_imp", "G711Codec",
                      "%s : %s G711Codec Init Failed, line :%d",
                      g711plug::make_g711_encoder, g711plug::make_g711_decoder)
