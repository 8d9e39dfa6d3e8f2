// SpeexPlug's plain exports: SpeexEncode for a non-zero encoder flag, SpeexDecode otherwise (see audio_plugin.h).
#include "audio_plugin.h"
#include "speex_codec.h"

#define SPEEXPLUG_API __attribute__((visibility("default")))

namespace {

struct SpeexPlugTraits : audiocodec::EngineChoice<speexplug::make_speex_encoder, speexplug::make_speex_decoder> {
  static constexpr const char* kSource = "speex_codec_imp";
  REPLAYER_AUDIO_PLUGIN_MESSAGES("SpeexCodec")
  static constexpr const char* kInitFailed = "%s : %s SpeexCodec Init Failed, line :%d";
};

}  // namespace

REPLAYER_AUDIO_PLUGIN_EXPORTS(SPEEXPLUG_API, SpeexPlugTraits)
