// The codec hub's state and behaviour behind the plain exports of
// codec_hub.h (one Hub per process there; tests make their own with an
// injected hardware probe). See codec_hub.h for the contract of each call.
//
// Locking: one mutex per family guards that family's instance list and
// library handles; it is held only for a lookup or a list change, never
// while a plug-in export runs. Probes, library loads and export lookups run
// outside the locks.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codec/audio_codec.h"
#include "codec/codec_logger.h"
#include "codec/video_codec.h"
#include "hardware_probe.h"
#include "video_choice.h"
#include "platform/module.h"

namespace codechub {

class Hub {
 public:
  // `default_plugin_dir` is used until SetPath names another; empty means
  // unknown, and then no plug-in is loaded (logged) until SetPath. A null
  // probe means the system's real probes.
  Hub(std::string default_plugin_dir, std::unique_ptr<HardwareProbe> probe);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  ~Hub();

  const codec::CodecLogger& log() const { return log_; }

  int32_t EnterCodec();
  void LeaveCodec();
  void SetLogFun(CodecLogFun message, CodecLogFun error, CodecLogFun warning, CodecLogFun debug);
  void SetPath(const char* directory);
  int32_t GetHardDeviecs(int32_t* list, int32_t capacity, int32_t* count);
  int32_t SetHardDeviecs(uint32_t preference);
  void SetIsOpenAgc_Denoise(uint8_t agc, uint8_t denoise);

  IVideoCodec* VideoCreate(VideoCodecParam* param, uint8_t encoder, void* user);
  void VideoDestroy(IVideoCodec* codec);
  int32_t VideoSetDisplay(IVideoCodec* codec, void* window);
  int32_t VideoGetDisplay(IVideoCodec* codec, void** window);
  int32_t VideoSetCallBack(IVideoCodec* codec, VideoFrameCallback frame, VideoErrorCallback error);
  int32_t VideoSetCodecParam(IVideoCodec* codec, const VideoCodecParam* param);
  int32_t VideoGetCodecParam(IVideoCodec* codec, VideoCodecParam* param);
  int32_t VideoInit(IVideoCodec* codec, const VideoCodecParam* param);
  int32_t VideoRelease(IVideoCodec* codec);
  void VideoPush(IVideoCodec* codec, const VCodecBuffer* frame);
  void VideoSetEncodeTypeIDR(IVideoCodec* codec, int32_t flag);

  IAudioCodec* AudioCreate(AudioCodecParam* param, uint8_t encoder, void* user);
  void AudioDestroy(IAudioCodec* codec);
  int32_t AudioSetCallBack(IAudioCodec* codec, AudioFrameCallback frame, intptr_t second);
  int32_t AudioSetCodecParam(IAudioCodec* codec, const AudioCodecParam* param);
  int32_t AudioGetCodecParam(IAudioCodec* codec, AudioCodecParam* param);
  int32_t AudioInit(IAudioCodec* codec, const AudioCodecParam* param);
  int32_t AudioRelease(IAudioCodec* codec);
  void AudioPush(IAudioCodec* codec, const ACodecBuffer* frame);

  // One plug-in library. Its handle is set at the first creation that
  // chooses it and forgotten by LeaveCodec; the object itself lives as long
  // as the hub, so a lookup result stays valid.
  struct Library {
    Library(const char* name_, const char* load_failure_, const char* loading_)
        : name(name_), load_failure(load_failure_), loading(loading_) {}
    const char* name;           // module name, e.g. "X264Plug"
    const char* load_failure;   // format: source, function, line
    const char* loading;        // format: source, function ("" for none)
    plat::Module module;        // guarded by the family's mutex
    std::atomic<void*> push{nullptr};  // first successful lookups
    std::atomic<void*> idr{nullptr};
  };

 private:
  template <typename Codec>
  struct Instance {
    Codec* codec;
    Library* library;
    plat::Module module;  // the library's handle when the codec was made
  };

  bool entered() const { return entered_.load(std::memory_order_acquire); }
  std::string plugin_dir() const;
  // The library's module, loaded now if needed; empty on failure.
  plat::Module load_library(Library& library, std::mutex& family_mutex, const char* function);
  bool find_video(IVideoCodec* codec, Instance<IVideoCodec>& found);
  bool find_audio(IAudioCodec* codec, Instance<IAudioCodec>& found);
  template <typename Fn, typename... Args>
  int32_t forward_video(const char* function, const char* export_name, IVideoCodec* codec,
                        Args... args);
  template <typename Fn, typename... Args>
  int32_t forward_audio(const char* function, const char* export_name, IAudioCodec* codec,
                        Args... args);
  template <typename Fn>
  Fn cached_export(const plat::Module& module, std::atomic<void*>& slot, const char* function,
                   const char* export_name);
  void destroy_video_instance(const Instance<IVideoCodec>& instance);
  void destroy_audio_instance(const Instance<IAudioCodec>& instance);

  codec::CodecLogger log_;
  std::unique_ptr<HardwareProbe> probe_;
  const std::string default_plugin_dir_;
  std::atomic<bool> entered_{false};
  std::atomic<uint32_t> hard_preference_{0};
  std::atomic<uint8_t> agc_on_{0};
  std::atomic<uint8_t> denoise_on_{0};

  mutable std::mutex settings_mutex_;
  std::string plugin_dir_;                      // guarded by settings_mutex_; empty: default
  std::unique_ptr<AgcDenoiseSetting> setting_;  // guarded by settings_mutex_

  std::mutex video_mutex_;
  std::array<Library, 5> video_libraries_;           // by VideoPlugin - 1
  std::vector<Instance<IVideoCodec>> video_codecs_;  // guarded by video_mutex_

  std::mutex audio_mutex_;
  // Held across handing a plug-in its gain-control record and creating the
  // codec that takes it, so the record goes to the codec created with it.
  std::mutex audio_create_mutex_;
  std::array<Library, 5> audio_libraries_;
  std::vector<Instance<IAudioCodec>> audio_codecs_;  // guarded by audio_mutex_
};

}  // namespace codechub
