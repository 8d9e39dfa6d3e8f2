// G711Plug's plain exports: G711Encode for a non-zero encoder flag,
// G711Decode otherwise (see audio_plugin.h).
#include "audio_plugin.h"
#include "g711_codec.h"

#define G711PLUG_API __attribute__((visibility("default")))

namespace {

struct G711PlugTraits {
  static constexpr const char* kSource = "g711_codec_imp";
  static constexpr const char* kCreateFailed = "%s : %s Create G711Codec inst Failed, line :%d";
  static constexpr const char* kSetCallBackFailed =
      "%s : %s Set G711Codec CallBack Failed, line :%d";
  static constexpr const char* kSetCodecParamFailed =
      "%s : %s G711Codec SetCodecParam Failed, line :%d";
  static constexpr const char* kGetCodecParamFailed =
      "%s : %s G711Codec GetCodecParam Failed, line :%d";
  static constexpr const char* kInitFailed = "%s : %s G711Codec Init Failed, line :%d";
  static constexpr const char* kReleaseFailed = "%s : %s G711Codec Release Failed, line :%d";

  static std::unique_ptr<audiocodec::AudioEngine> make_engine(audiocodec::Direction direction) {
    return direction == audiocodec::Direction::encode
               ? g711plug::make_g711_encoder(audiocodec::plugin_log())
               : g711plug::make_g711_decoder(audiocodec::plugin_log());
  }
};

}  // namespace

REPLAYER_AUDIO_PLUGIN_EXPORTS(G711PLUG_API, G711PlugTraits)
