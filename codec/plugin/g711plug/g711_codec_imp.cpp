// G711Plug's plain exports: G711Encode for a non-zero encoder flag, G711Decode otherwise (see audio_plugin.h).
#include "audio_plugin.h"
#include "g711_codec.h"

#define G711PLUG_API __attribute__((visibility("default")))

namespace {

struct G711PlugTraits : audiocodec::EngineChoice<g711plug::make_g711_encoder, g711plug::make_g711_decoder> {
  static constexpr const char* kSource = "g711_codec_imp";
  REPLAYER_AUDIO_PLUGIN_MESSAGES("G711Codec")
  static constexpr const char* kInitFailed = "%s : %s G711Codec Init Failed, line :%d";
};

}  // namespace

REPLAYER_AUDIO_PLUGIN_EXPORTS(G711PLUG_API, G711PlugTraits)
