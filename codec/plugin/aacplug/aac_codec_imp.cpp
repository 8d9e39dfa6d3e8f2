// AacPlug's plain exports: AACEncode for a non-zero encoder flag, AACDecode otherwise (see audio_plugin.h).
#include "aac_decode.h"
#include "aac_encode.h"
#include "audio_plugin.h"

#define AACPLUG_API __attribute__((visibility("default")))

namespace {

struct AacPlugTraits : audiocodec::EngineChoice<aacplug::make_aac_encoder, aacplug::make_aac_decoder> {
  static constexpr const char* kSource = "aac_codec_imp";
  REPLAYER_AUDIO_PLUGIN_MESSAGES("AACCodec")
  static constexpr const char* kInitFailed = "%s : %sAACCodec Init Failed, line :%d";
};

}  // namespace

REPLAYER_AUDIO_PLUGIN_EXPORTS(AACPLUG_API, AacPlugTraits)
