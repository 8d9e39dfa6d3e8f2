// OpusPlug's plain exports: OpusEncode for a non-zero encoder flag, OpusDecode otherwise (see audio_plugin.h).
#include "audio_plugin.h"
#include "opus_codec.h"

#define OPUSPLUG_API __attribute__((visibility("default")))

namespace {

struct OpusPlugTraits : audiocodec::EngineChoice<opusplug::make_opus_encoder, opusplug::make_opus_decoder> {
  static constexpr const char* kSource = "opus_codec_imp";
  REPLAYER_AUDIO_PLUGIN_MESSAGES("OpusCodec")
  static constexpr const char* kInitFailed = "%s : %s OpusCodec Init Failed, line :%d";
};

}  // namespace

REPLAYER_AUDIO_PLUGIN_EXPORTS(OPUSPLUG_API, OpusPlugTraits)
