// The audio codec contract shared by the codec hub, its callers and the
// audio codec plug-ins: records, callback, IAudioCodec and the plain exports
// of an audio plug-in. Ownership and threading as in video_codec.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/codec_log.h"

struct AgcHandle;
struct DenoiseHandle;

extern "C" {

struct AudioCodecParam {
  uint32_t type;  // audio type code
  int32_t sampleRate;
  int32_t channels;
  int32_t bitsPerSample;
  int32_t bitRate;  // bit/s (encoders)
};
static_assert(sizeof(AudioCodecParam) == 20);
static_assert(offsetof(AudioCodecParam, bitRate) == 16);

// One audio frame: compressed data, or 16-bit interleaved PCM.
struct ACodecBuffer {
  uint8_t* data;
  int32_t length;      // bytes
  uint64_t timestamp;  // milliseconds, carried from input to output
};
static_assert(sizeof(ACodecBuffer) == 24);
static_assert(offsetof(ACodecBuffer, length) == 8);
static_assert(offsetof(ACodecBuffer, timestamp) == 16);

// Gain control and noise suppression of one audio codec. The hub allocates
// it with new and hands it over; the plug-in that receives it deletes it.
struct AgcDenoiseSetting {
  uint8_t agcOn;
  uint8_t denoiseOn;
  int32_t frameSize;   // set by the plug-in's wrapper
  int32_t sampleRate;  // set by the plug-in's wrapper
  AgcHandle* agc;
  DenoiseHandle* denoise;
  int32_t targetLevelDbfs;    // 6 from the hub
  int32_t compressionGainDb;  // 20 from the hub
};
static_assert(offsetof(AgcDenoiseSetting, frameSize) == 4);
static_assert(offsetof(AgcDenoiseSetting, agc) == 16);
static_assert(offsetof(AgcDenoiseSetting, targetLevelDbfs) == 32);
static_assert(sizeof(AgcDenoiseSetting) == 40);

typedef void (*AudioFrameCallback)(void* user, const ACodecBuffer* frame);

}  // extern "C"

class IAudioCodec {
 public:
  virtual ~IAudioCodec() = default;
  virtual int32_t Init(const AudioCodecParam* param) = 0;
  virtual int32_t Release() = 0;
  virtual int32_t SetCodecParam(const AudioCodecParam* param) = 0;
  virtual int32_t GetCodecParam(AudioCodecParam* param) = 0;
  virtual void PushAudioFrame(const ACodecBuffer* frame) = 0;
  // `second` is stored and never read; callers pass 0.
  virtual void SetMediaCallback(AudioFrameCallback frame, intptr_t second) = 0;
};

extern "C" {
typedef void (*SetAudioCodecLogFn)(CodecLogFun message, CodecLogFun error, CodecLogFun warning,
                                   CodecLogFun debug);
typedef void (*AudioCodecSetAgcDenoiseFn)(AgcDenoiseSetting* setting);
typedef IAudioCodec* (*AudioCodecCreateFn)(const AudioCodecParam* param, uint32_t encoder,
                                           void* user);
typedef void (*AudioCodecDestroyFn)(IAudioCodec* codec);
typedef int32_t (*AudioCodecInitFn)(IAudioCodec* codec, const AudioCodecParam* param);
typedef int32_t (*AudioCodecReleaseFn)(IAudioCodec* codec);
typedef int32_t (*AudioCodecSetCallBackFn)(IAudioCodec* codec, AudioFrameCallback frame,
                                           intptr_t second);
typedef int32_t (*AudioCodecSetCodecParamFn)(IAudioCodec* codec, const AudioCodecParam* param);
typedef int32_t (*AudioCodecGetCodecParamFn)(IAudioCodec* codec, AudioCodecParam* param);
typedef void (*PushAudioFrameFn)(IAudioCodec* codec, const ACodecBuffer* frame);
}
