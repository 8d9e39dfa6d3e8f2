// CodecHub: the library through which every encoder and decoder is made.
// Callers ask for a codec of a type code; the hub probes the hardware,
// chooses a plug-in (vendor, other vendor, software), loads it once from the
// "plugin" folder beside libCodecHub.so (or the folder given to SetPath,
// never the working directory), creates the codec through the plug-in and
// hands back the codec pointer as the handle. Every later call on a handle
// is forwarded to the export of the plug-in that made it.
//
// Results of forwarding exports: 1 while the hub is not entered, -1 for a
// null argument where checked, -13 for an unknown (or destroyed) handle,
// -8 for an export missing from the plug-in, otherwise the plug-in's result.
//
// Thread-safety: after SetLogFun and EnterCodec, creations and forwarding
// calls may come from any thread. A handle must not be destroyed while
// another thread is still calling through it. LeaveCodec comes last, when
// no call is under way.
#pragma once

#include <cstdint>

#include "codec/audio_codec.h"
#include "codec/codec_log.h"
#include "codec/video_codec.h"

#ifdef CODECHUB_BUILDING
#define CODECHUB_API __attribute__((visibility("default")))
#else
#define CODECHUB_API
#endif

extern "C" {

// Builds the tables and locks; 1 when the hub is ready.
CODECHUB_API int32_t EnterCodec();
// Destroys every open codec, forgets the loaded plug-ins and the plug-in
// directory; a later EnterCodec starts afresh.
CODECHUB_API void LeaveCodec();
// The host's four writers (message, error, warning, debug); they reach the
// plug-ins at their next creation.
CODECHUB_API void SetLogFun(CodecLogFun message, CodecLogFun error, CodecLogFun warning,
                            CodecLogFun debug);
// Plug-in directory for later creations: 1 to 255 characters, else ignored.
CODECHUB_API void SetPath(const char* directory);
// Writes the hardware families found (1 Intel, 2 NVIDIA, 3 AMD), at most
// `capacity` of them, and their number; 0, or -1 for bad arguments.
CODECHUB_API int32_t GetHardDeviecs(int32_t* list, int32_t capacity, int32_t* count);
// Hardware preference 0..4 (-1 above); non-zero refuses software types.
CODECHUB_API int32_t SetHardDeviecs(uint32_t preference);
CODECHUB_API void SetIsOpenAgc_Denoise(uint8_t agc, uint8_t denoise);

// Video family. `param->type` may be rewritten to the form the chosen
// plug-in serves. Null when not entered, refused, or the plug-in fails.
CODECHUB_API IVideoCodec* ZRVideoCodecCreate(VideoCodecParam* param, uint8_t encoder, void* user);
CODECHUB_API void ZRVideoCodecDestroy(IVideoCodec* codec);
CODECHUB_API int32_t ZRVideoCodecSetDisplay(IVideoCodec* codec, void* window);
CODECHUB_API int32_t ZRVideoCodecGetDisplay(IVideoCodec* codec, void** window);
CODECHUB_API int32_t ZRVideoCodecSetCallBack(IVideoCodec* codec, VideoFrameCallback frame,
                                             VideoErrorCallback error);
CODECHUB_API int32_t ZRVideoCodecSetCodecParam(IVideoCodec* codec, const VideoCodecParam* param);
CODECHUB_API int32_t ZRVideoCodecGetCodecParam(IVideoCodec* codec, VideoCodecParam* param);
CODECHUB_API int32_t ZRVideoCodecInit(IVideoCodec* codec, const VideoCodecParam* param);
CODECHUB_API int32_t ZRVideoCodecRelease(IVideoCodec* codec);
CODECHUB_API void ZRPushVideoFrame(IVideoCodec* codec, const VCodecBuffer* frame);
CODECHUB_API void ZRSetEncodeTypeIDR(IVideoCodec* codec, int32_t flag);

// Audio family.
CODECHUB_API IAudioCodec* ZRAudioCodecCreate(AudioCodecParam* param, uint8_t encoder, void* user);
CODECHUB_API void ZRAudioCodecDestroy(IAudioCodec* codec);
CODECHUB_API int32_t ZRAudioCodecSetCallBack(IAudioCodec* codec, AudioFrameCallback frame,
                                             intptr_t second);
CODECHUB_API int32_t ZRAudioCodecSetCodecParam(IAudioCodec* codec, const AudioCodecParam* param);
CODECHUB_API int32_t ZRAudioCodecGetCodecParam(IAudioCodec* codec, AudioCodecParam* param);
CODECHUB_API int32_t ZRAudioCodecInit(IAudioCodec* codec, const AudioCodecParam* param);
CODECHUB_API int32_t ZRAudioCodecRelease(IAudioCodec* codec);
CODECHUB_API void ZRPushAudioFrame(IAudioCodec* codec, const ACodecBuffer* frame);

}  // extern "C"
