// CngPlug's plain exports: CngEncode for a non-zero encoder flag, CngDecode otherwise (see audio_plugin.h).
#include "audio_plugin.h"
#include "cng_codec.h"

#define CNGPLUG_API __attribute__((visibility("default")))

namespace {

struct CngPlugTraits : audiocodec::EngineChoice<cngplug::make_cng_encoder, cngplug::make_cng_decoder> {
  static constexpr const char* kSource = "cng_codec_imp";
  REPLAYER_AUDIO_PLUGIN_MESSAGES("CngCodec")
  static constexpr const char* kInitFailed = "%s : %s CngCodec Init Failed, line :%d";
};

}  // namespace

REPLAYER_AUDIO_PLUGIN_EXPORTS(CNGPLUG_API, CngPlugTraits)
