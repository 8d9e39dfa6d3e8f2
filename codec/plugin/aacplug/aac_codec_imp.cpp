// AacPlug's plain exports: AACEncode for a non-zero encoder flag, AACDecode
// otherwise (see audio_plugin.h).
#include "aac_decode.h"
#include "aac_encode.h"
#include "audio_plugin.h"

#define AACPLUG_API __attribute__((visibility("default")))

namespace {

struct AacPlugTraits {
  static constexpr const char* kSource = "aac_codec_imp";
  static constexpr const char* kCreateFailed = "%s : %s Create AACCodec inst Failed, line :%d";
  static constexpr const char* kSetCallBackFailed = "%s : %s Set AACCodec CallBack Failed, line :%d";
  static constexpr const char* kSetCodecParamFailed =
      "%s : %s AACCodec SetCodecParam Failed, line :%d";
  static constexpr const char* kGetCodecParamFailed =
      "%s : %s AACCodec GetCodecParam Failed, line :%d";
  static constexpr const char* kInitFailed = "%s : %sAACCodec Init Failed, line :%d";
  static constexpr const char* kReleaseFailed = "%s : %s AACCodec Release Failed, line :%d";

  static std::unique_ptr<audiocodec::AudioEngine> make_engine(audiocodec::Direction direction) {
    return direction == audiocodec::Direction::encode
               ? aacplug::make_aac_encoder(audiocodec::plugin_log())
               : aacplug::make_aac_decoder(audiocodec::plugin_log());
  }
};

}  // namespace

REPLAYER_AUDIO_PLUGIN_EXPORTS(AACPLUG_API, AacPlugTraits)
