// The plain exports of libCodecHub.so over the one hub of the process.
#include "codec_hub.h"

#include <string>

#include "hub.h"
#include "platform/module.h"

namespace {

// The "plugin" folder beside this library; empty when this library's own
// path cannot be found (the hub then loads nothing until SetPath).
std::string plugin_dir_beside_hub() {
  // The address of EnterCodec, a function in this library, is what the lookup goes by, so the
  // folder found is this library's and not that of the program that loaded it.
  std::string path;
  if (!plat::module_path_of(reinterpret_cast<const void*>(&EnterCodec), path)) return "";
  // The cut keeps the slash: "/opt/app/libCodecHub.so" becomes "/opt/app/", and the result is
  // "/opt/app/plugin".
  return path.substr(0, path.find_last_of('/') + 1) + "plugin";
}

// The hub is built by whichever export runs first, and C++ makes that construction happen once
// even when threads race. The plug-in folder is worked out at that moment, and the null probe
// selects the system's real probes.
codechub::Hub& hub() {
  static codechub::Hub instance(plugin_dir_beside_hub(), nullptr);
  return instance;
}

}  // namespace

extern "C" {

// Until this has run, creations return null and calls on a codec return 1 or do nothing. Log
// writers, plug-in folder and device preference may be set earlier, and this call leaves them as
// they are.
int32_t EnterCodec() { return hub().EnterCodec(); }
// Codecs not yet destroyed are destroyed here, so the host must not use their pointers afterwards.
void LeaveCodec() { hub().LeaveCodec(); }
void SetLogFun(CodecLogFun message, CodecLogFun error, CodecLogFun warning, CodecLogFun debug) {
  hub().SetLogFun(message, error, warning, debug);
}
void SetPath(const char* directory) { hub().SetPath(directory); }
int32_t GetHardDeviecs(int32_t* list, int32_t capacity, int32_t* count) {
  return hub().GetHardDeviecs(list, capacity, count);
}
int32_t SetHardDeviecs(uint32_t preference) { return hub().SetHardDeviecs(preference); }
void SetIsOpenAgc_Denoise(uint8_t agc, uint8_t denoise) { hub().SetIsOpenAgc_Denoise(agc, denoise); }

// A null result covers each kind of failure; the reason, where there is one to tell, goes to the
// log. On the way param->type may be rewritten to the type that was really chosen.
IVideoCodec* ZRVideoCodecCreate(VideoCodecParam* param, uint8_t encoder, void* user) {
  return hub().VideoCreate(param, encoder, user);
}
void ZRVideoCodecDestroy(IVideoCodec* codec) { hub().VideoDestroy(codec); }
int32_t ZRVideoCodecSetDisplay(IVideoCodec* codec, void* window) {
  return hub().VideoSetDisplay(codec, window);
}
int32_t ZRVideoCodecGetDisplay(IVideoCodec* codec, void** window) {
  return hub().VideoGetDisplay(codec, window);
}
int32_t ZRVideoCodecSetCallBack(IVideoCodec* codec, VideoFrameCallback frame,
                                VideoErrorCallback error) {
  return hub().VideoSetCallBack(codec, frame, error);
}
int32_t ZRVideoCodecSetCodecParam(IVideoCodec* codec, const VideoCodecParam* param) {
  return hub().VideoSetCodecParam(codec, param);
}
int32_t ZRVideoCodecGetCodecParam(IVideoCodec* codec, VideoCodecParam* param) {
  return hub().VideoGetCodecParam(codec, param);
}
int32_t ZRVideoCodecInit(IVideoCodec* codec, const VideoCodecParam* param) {
  return hub().VideoInit(codec, param);
}
int32_t ZRVideoCodecRelease(IVideoCodec* codec) { return hub().VideoRelease(codec); }
// With no return value, a push for an unknown codec is dropped without the caller being told.
void ZRPushVideoFrame(IVideoCodec* codec, const VCodecBuffer* frame) { hub().VideoPush(codec, frame); }
void ZRSetEncodeTypeIDR(IVideoCodec* codec, int32_t flag) { hub().VideoSetEncodeTypeIDR(codec, flag); }

IAudioCodec* ZRAudioCodecCreate(AudioCodecParam* param, uint8_t encoder, void* user) {
  return hub().AudioCreate(param, encoder, user);
}
void ZRAudioCodecDestroy(IAudioCodec* codec) { hub().AudioDestroy(codec); }
int32_t ZRAudioCodecSetCallBack(IAudioCodec* codec, AudioFrameCallback frame, intptr_t second) {
  return hub().AudioSetCallBack(codec, frame, second);
}
int32_t ZRAudioCodecSetCodecParam(IAudioCodec* codec, const AudioCodecParam* param) {
  return hub().AudioSetCodecParam(codec, param);
}
int32_t ZRAudioCodecGetCodecParam(IAudioCodec* codec, AudioCodecParam* param) {
  return hub().AudioGetCodecParam(codec, param);
}
int32_t ZRAudioCodecInit(IAudioCodec* codec, const AudioCodecParam* param) {
  return hub().AudioInit(codec, param);
}
int32_t ZRAudioCodecRelease(IAudioCodec* codec) { return hub().AudioRelease(codec); }
void ZRPushAudioFrame(IAudioCodec* codec, const ACodecBuffer* frame) { hub().AudioPush(codec, frame); }

}  // extern "C"
