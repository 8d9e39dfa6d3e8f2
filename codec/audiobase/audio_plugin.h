// The export layer shared by every audio codec plug-in: the ten plain
// functions of the audio plug-in family over AudioCodecShell, the
// plug-in's log writers and the hand-over of gain-control records.
//
// Each plug-in expands REPLAYER_AUDIO_PLUGIN once in one of its .cpp files,
// which describes it with a traits struct like this and defines the exports:
//   struct Traits : audiocodec::EngineChoice<make_encoder, make_decoder> {
//     static constexpr const char* kSource = "aac_codec_imp";
//     // Failure formats ("%s : %s ... line :%d": source, export, line).
//     REPLAYER_AUDIO_PLUGIN_MESSAGES("AACCodec")
//     static constexpr const char* kInitFailed = "...";
//   };
//
// Gain-control records: the hub hands one record over right before each
// create, and that record belongs to the codec the create makes; the codec
// frees it when it is destroyed. Records are kept oldest first until a
// create takes one, so a record is never shared and never lost even if two
// threads interleave their hand-over-and-create pairs.
//
// Thread-safety: all exports may be called from any thread; a codec must
// not be destroyed while another thread is still calling into it.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include "audio_codec_shell.h"
#include "audio_engine.h"
#include "codec/audio_codec.h"
#include "codec/codec_logger.h"

namespace audiocodec {

// The plug-in's log helpers (one per plug-in library).
codec::CodecLogger& plugin_log();

class SettingHandOver {
 public:
  void put(AgcDenoiseSetting* setting);
  // The oldest record handed over and not yet taken (null when none).
  std::unique_ptr<AgcDenoiseSetting> take();

 private:
  std::mutex mutex_;
  std::deque<std::unique_ptr<AgcDenoiseSetting>> pending_;  // guarded by mutex_
};

SettingHandOver& plugin_settings();

// Engine choice by the encoder flag, for a plug-in's traits to derive from.
using EngineMaker = std::unique_ptr<AudioEngine> (*)(const codec::CodecLogger&);
template <EngineMaker MakeEncoder, EngineMaker MakeDecoder>
struct EngineChoice {
  static std::unique_ptr<AudioEngine> make_engine(Direction direction) {
    return direction == Direction::encode ? MakeEncoder(plugin_log()) : MakeDecoder(plugin_log());
  }
};

template <typename Traits>
struct AudioPluginExports {
  static void set_log(CodecLogFun message, CodecLogFun error, CodecLogFun warning,
                      CodecLogFun debug) {
    plugin_log().set_writers(message, error, warning, debug);
  }

  static void set_agc(AgcDenoiseSetting* setting) {
    plugin_log().message("%s : %s set agc instance:%p", Traits::kSource,
                         "AudioCodecSetAgc_Denoise", static_cast<void*>(setting));
    plugin_settings().put(setting);
  }

  static IAudioCodec* create(uint32_t encoder, void* user) {
    auto setting = plugin_settings().take();
    const Direction direction = (encoder & 0xFF) != 0 ? Direction::encode : Direction::decode;
    try {
      return new AudioCodecShell(Traits::make_engine(direction), user, std::move(setting),
                                 plugin_log());
    } catch (const std::exception& e) {
      plugin_log().error("%s : %s malloc error:%s, line:%d!", Traits::kSource, "zr_malloc_class",
                         e.what(), __LINE__);
    }
    plugin_log().error(Traits::kCreateFailed, Traits::kSource, "AudioCodecCreate", __LINE__);
    return nullptr;
  }

  static void destroy(IAudioCodec* codec) { delete codec; }

  static bool param_ok(const void* param, const char* function) {
    if (param != nullptr) return true;
    plugin_log().error("%s : %s invalid param, line:%d!", Traits::kSource, function, __LINE__);
    return false;
  }

  static bool codec_ok(const IAudioCodec* codec, const char* failed, const char* function) {
    if (codec != nullptr) return true;
    plugin_log().error(failed, Traits::kSource, function, __LINE__);
    return false;
  }

  static int32_t set_callback(IAudioCodec* codec, AudioFrameCallback frame, intptr_t second) {
    if (!codec_ok(codec, Traits::kSetCallBackFailed, "AudioCodecSetCallBack")) return -1;
    codec->SetMediaCallback(frame, second);
    return 0;
  }

  static int32_t set_param(IAudioCodec* codec, const AudioCodecParam* param) {
    if (!param_ok(param, "AudioCodecSetCodecParam") ||
        !codec_ok(codec, Traits::kSetCodecParamFailed, "AudioCodecSetCodecParam"))
      return -1;
    return codec->SetCodecParam(param);
  }

  static int32_t get_param(IAudioCodec* codec, AudioCodecParam* param) {
    if (!param_ok(param, "AudioCodecGetCodecParam") ||
        !codec_ok(codec, Traits::kGetCodecParamFailed, "AudioCodecGetCodecParam"))
      return -1;
    return codec->GetCodecParam(param);
  }

  static int32_t init(IAudioCodec* codec, const AudioCodecParam* param) {
    if (!param_ok(param, "AudioCodecInit") ||
        !codec_ok(codec, Traits::kInitFailed, "AudioCodecInit"))
      return -1;
    return codec->Init(param);
  }

  static int32_t release(IAudioCodec* codec) {
    if (!codec_ok(codec, Traits::kReleaseFailed, "AudioCodecRelease")) return -1;
    return codec->Release();
  }

  static void push(IAudioCodec* codec, const ACodecBuffer* frame) {
    if (codec != nullptr) codec->PushAudioFrame(frame);
  }
};

}  // namespace audiocodec

// The failure formats of a plug-in whose messages name its codec `CODEC`
// (a string literal), all but kInitFailed.
#define REPLAYER_AUDIO_PLUGIN_MESSAGES(CODEC)                                                 \
  static constexpr const char* kCreateFailed = "%s : %s Create " CODEC " inst Failed, line :%d"; \
  static constexpr const char* kSetCallBackFailed = "%s : %s Set " CODEC " CallBack Failed, line :%d"; \
  static constexpr const char* kSetCodecParamFailed =                                          \
      "%s : %s " CODEC " SetCodecParam Failed, line :%d";                                      \
  static constexpr const char* kGetCodecParamFailed =                                          \
      "%s : %s " CODEC " GetCodecParam Failed, line :%d";                                      \
  static constexpr const char* kReleaseFailed = "%s : %s " CODEC " Release Failed, line :%d";

// Defines a plug-in in one go: its traits (source name, codec name in the
// failure messages, the Init failure format, the engine makers) and its ten
// exports.
#define REPLAYER_AUDIO_PLUGIN(API, TRAITS, SOURCE, CODEC, INIT_FAILED, MAKE_ENCODER, MAKE_DECODER) \
  namespace {                                                                                      \
  struct TRAITS : audiocodec::EngineChoice<MAKE_ENCODER, MAKE_DECODER> {                           \
    static constexpr const char* kSource = SOURCE;                                                 \
    REPLAYER_AUDIO_PLUGIN_MESSAGES(CODEC)                                                          \
    static constexpr const char* kInitFailed = INIT_FAILED;                                        \
  };                                                                                               \
  }                                                                                                \
  REPLAYER_AUDIO_PLUGIN_EXPORTS(API, TRAITS)

// Defines the ten exports of the audio plug-in family; `API` is the
// plug-in's export macro.
#define REPLAYER_AUDIO_PLUGIN_EXPORTS(API, Traits)                                           \
  extern "C" {                                                                               \
  API void SetAudioCodecLog(CodecLogFun message, CodecLogFun error, CodecLogFun warning,    \
                            CodecLogFun debug) {                                             \
    audiocodec::AudioPluginExports<Traits>::set_log(message, error, warning, debug);        \
  }                                                                                          \
  API void AudioCodecSetAgc_Denoise(AgcDenoiseSetting* setting) {                            \
    audiocodec::AudioPluginExports<Traits>::set_agc(setting);                                \
  }                                                                                          \
  API IAudioCodec* AudioCodecCreate(const AudioCodecParam*, uint32_t encoder, void* user) { \
    return audiocodec::AudioPluginExports<Traits>::create(encoder, user);                    \
  }                                                                                          \
  API void AudioCodecDestroy(IAudioCodec* codec) {                                           \
    audiocodec::AudioPluginExports<Traits>::destroy(codec);                                  \
  }                                                                                          \
  API int32_t AudioCodecSetCallBack(IAudioCodec* codec, AudioFrameCallback frame,           \
                                    intptr_t second) {                                       \
    return audiocodec::AudioPluginExports<Traits>::set_callback(codec, frame, second);      \
  }                                                                                          \
  API int32_t AudioCodecSetCodecParam(IAudioCodec* codec, const AudioCodecParam* param) {   \
    return audiocodec::AudioPluginExports<Traits>::set_param(codec, param);                  \
  }                                                                                          \
  API int32_t AudioCodecGetCodecParam(IAudioCodec* codec, AudioCodecParam* param) {         \
    return audiocodec::AudioPluginExports<Traits>::get_param(codec, param);                  \
  }                                                                                          \
  API int32_t AudioCodecInit(IAudioCodec* codec, const AudioCodecParam* param) {            \
    return audiocodec::AudioPluginExports<Traits>::init(codec, param);                       \
  }                                                                                          \
  API int32_t AudioCodecRelease(IAudioCodec* codec) {                                        \
    return audiocodec::AudioPluginExports<Traits>::release(codec);                           \
  }                                                                                          \
  API void PushAudioFrame(IAudioCodec* codec, const ACodecBuffer* frame) {                   \
    audiocodec::AudioPluginExports<Traits>::push(codec, frame);                              \
  }                                                                                          \
  }
