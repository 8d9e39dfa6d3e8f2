// A codec plug-in that only records what the hub hands it, built once per
// plug-in name (FAKE_PLUGIN_NAME). FAKE_NO_IDR and FAKE_NO_RELEASE leave out
// those exports; FAKE_AUDIO makes an audio plug-in instead.
//
// What a test can see through the forwarding exports: GetDisplayWindow
// writes the plug-in's name; GetCodecParam returns the last record given,
// with extra1 = frames pushed and extra2 = the last IDR flag.
#include <atomic>
#include <cstdint>
#include <new>

#include "codec/audio_codec.h"
#include "codec/video_codec.h"

// C linkage keeps each name unmangled, so a lookup by plain string such as "FakeDestroyedCount"
// finds it. Default visibility exports it even when the library is built with hidden symbols.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Has internal linkage, so each built plug-in library counts its own destroyed codecs. Nothing
// resets it, so a test has to compare two readings rather than expect an absolute number.
std::atomic<int> g_destroyed{0};
// Keeps the first of the four log writers, which lets a test check that the host's own function
// arrived here.
std::atomic<CodecLogFun> g_message{nullptr};

#ifndef FAKE_AUDIO
class FakeVideo final : public IVideoCodec {
 public:
  explicit FakeVideo(uint8_t encoder) : encoder_(encoder) {}
  int32_t Init(const VideoCodecParam* param) override {
    param_ = *param;
    return 0;
  }
  int32_t Release() override { return 0; }
  int32_t SetDisplayWindow(void*) override { return 0; }
  // Hands out a string literal through the window pointer. Adjacent literals join at compile time,
  // so FAKE_PLUGIN_NAME must itself be a literal: "X264Plug" gives "X264Plug encoder". The caller
  // must neither write to it nor free it.
  int32_t GetDisplayWindow(void** window) override {
    *window = const_cast<char*>(encoder_ ? FAKE_PLUGIN_NAME " encoder" : FAKE_PLUGIN_NAME " decoder");
    return 0;
  }
  int32_t SetCodecParam(const VideoCodecParam* param) override {
    param_ = *param;
    return 0;
  }
  // The two counters go in after the copy, so whatever the caller had stored in extra1 and extra2
  // is masked in the answer, while param_ keeps it.
  int32_t GetCodecParam(VideoCodecParam* param) override {
    *param = param_;
    param->extra1 = pushed_;
    param->extra2 = idr_;
    return 0;
  }
  void PushVideoFrame(const VCodecBuffer*) override { ++pushed_; }
  void SetMediaCallback(VideoFrameCallback, VideoErrorCallback) override {}
  void SetEncodeTypeIDR(int32_t flag) override { idr_ = flag; }

 private:
  uint8_t encoder_;
  VideoCodecParam param_{};
  std::atomic<int> pushed_{0};
  std::atomic<int> idr_{0};
};
#else
// Carries a setting record from AudioCodecSetAgc_Denoise to the next AudioCodecCreate. It is a
// plain pointer without a lock, so that pair of calls must not interleave with another pair.
AgcDenoiseSetting* g_pending_setting = nullptr;

class FakeAudio final : public IAudioCodec {
 public:
  explicit FakeAudio(AgcDenoiseSetting* setting) : setting_(setting) {}
  // The codec owns its record from construction on; deleting null is harmless when none was
  // pending.
  ~FakeAudio() override { delete setting_; }
  int32_t Init(const AudioCodecParam* param) override {
    param_ = *param;
    return 0;
  }
  int32_t Release() override { return 0; }
  int32_t SetCodecParam(const AudioCodecParam* param) override {
    param_ = *param;
    return 0;
  }
  // bitRate reports the frames pushed, channels the switches of the
  // setting record (agc * 10 + denoise, -1 without one).
  int32_t GetCodecParam(AudioCodecParam* param) override {
    *param = param_;
    param->bitRate = pushed_;
    // With agcOn 1 and denoiseOn 0 this gives 10; with 0 and 1 it gives 1.
    param->channels = setting_ ? setting_->agcOn * 10 + setting_->denoiseOn : -1;
    return 0;
  }
  void PushAudioFrame(const ACodecBuffer*) override { ++pushed_; }
  void SetMediaCallback(AudioFrameCallback, intptr_t) override {}

 private:
  AgcDenoiseSetting* setting_;
  AudioCodecParam param_{};
  std::atomic<int> pushed_{0};
};
#endif

}  // namespace

FAKE_EXPORT int FakeDestroyedCount() { return g_destroyed.load(); }
FAKE_EXPORT CodecLogFun FakeMessageWriter() { return g_message.load(); }

#ifndef FAKE_AUDIO
FAKE_EXPORT void SetVideoCodecLog(CodecLogFun message, CodecLogFun, CodecLogFun, CodecLogFun) {
  g_message.store(message);
}
FAKE_EXPORT IVideoCodec* VideoCodecCreate(const VideoCodecParam* param, uint32_t encoder, void*) {
  // Returns before anything is allocated, so a refusal leaves g_destroyed untouched. A null record
  // is accepted.
  if (param != nullptr && param->width == 13) return nullptr;  // a plug-in that refuses
  // The creation record is not stored: param_ stays zeroed until Init or SetCodecParam copies one
  // in. A test that reads its width back therefore proves that the hub passed the record on.
  return new (std::nothrow) FakeVideo(static_cast<uint8_t>(encoder & 0xff));
}
// A null codec returns before the counter moves, so g_destroyed counts real deletions only.
FAKE_EXPORT void VideoCodecDestroy(IVideoCodec* codec) {
  if (codec == nullptr) return;
  ++g_destroyed;
  delete codec;
}
FAKE_EXPORT int32_t VideoCodecInit(IVideoCodec* codec, const VideoCodecParam* param) {
  return codec->Init(param);
}
#ifndef FAKE_NO_RELEASE
// With FAKE_NO_RELEASE the symbol does not exist at all, so the hub's lookup by name fails instead
// of the call.
FAKE_EXPORT int32_t VideoCodecRelease(IVideoCodec* codec) { return codec->Release(); }
#endif
FAKE_EXPORT int32_t VideoCodecSetDisplay(IVideoCodec* codec, void* window) {
  return codec->SetDisplayWindow(window);
}
FAKE_EXPORT int32_t VideoCodecGetDisplay(IVideoCodec* codec, void** window) {
  return codec->GetDisplayWindow(window);
}
FAKE_EXPORT int32_t VideoCodecSetCallBack(IVideoCodec* codec, VideoFrameCallback frame,
                                          VideoErrorCallback error) {
  codec->SetMediaCallback(frame, error);
  return 0;
}
FAKE_EXPORT int32_t VideoCodecSetCodecParam(IVideoCodec* codec, const VideoCodecParam* param) {
  return codec->SetCodecParam(param);
}
FAKE_EXPORT int32_t VideoCodecGetCodecParam(IVideoCodec* codec, VideoCodecParam* param) {
  return codec->GetCodecParam(param);
}
FAKE_EXPORT void PushVideoFrame(IVideoCodec* codec, const VCodecBuffer* frame) {
  codec->PushVideoFrame(frame);
}
#ifndef FAKE_NO_IDR
FAKE_EXPORT void SetEncodeTypeIDR(IVideoCodec* codec, int32_t flag) { codec->SetEncodeTypeIDR(flag); }
#endif
#else
FAKE_EXPORT void SetAudioCodecLog(CodecLogFun message, CodecLogFun, CodecLogFun, CodecLogFun) {
  g_message.store(message);
}
// Takes ownership. A record that no AudioCodecCreate has claimed is deleted first, so two settings
// in a row leave just the later one pending.
FAKE_EXPORT void AudioCodecSetAgc_Denoise(AgcDenoiseSetting* setting) {
  delete g_pending_setting;
  g_pending_setting = setting;
}
FAKE_EXPORT IAudioCodec* AudioCodecCreate(const AudioCodecParam*, uint32_t, void*) {
  auto* codec = new (std::nothrow) FakeAudio(g_pending_setting);
  // The new codec now owns the record. Without this reset the next codec would share it, and both
  // destructors would delete it.
  g_pending_setting = nullptr;
  return codec;
}
FAKE_EXPORT void AudioCodecDestroy(IAudioCodec* codec) {
  if (codec == nullptr) return;
  ++g_destroyed;
  // The interface's virtual destructor leads to ~FakeAudio, which frees the setting record as
  // well.
  delete codec;
}
FAKE_EXPORT int32_t AudioCodecInit(IAudioCodec* codec, const AudioCodecParam* param) {
  return codec->Init(param);
}
FAKE_EXPORT int32_t AudioCodecRelease(IAudioCodec* codec) { return codec->Release(); }
FAKE_EXPORT int32_t AudioCodecSetCallBack(IAudioCodec* codec, AudioFrameCallback frame,
                                          intptr_t second) {
  codec->SetMediaCallback(frame, second);
  return 0;
}
FAKE_EXPORT int32_t AudioCodecSetCodecParam(IAudioCodec* codec, const AudioCodecParam* param) {
  return codec->SetCodecParam(param);
}
FAKE_EXPORT int32_t AudioCodecGetCodecParam(IAudioCodec* codec, AudioCodecParam* param) {
  return codec->GetCodecParam(param);
}
FAKE_EXPORT void PushAudioFrame(IAudioCodec* codec, const ACodecBuffer* frame) {
  codec->PushAudioFrame(frame);
}
#endif
