// The video codec contract shared by the codec hub, its callers and the
// video codec plug-ins: the parameter and frame records, the callbacks, the
// IVideoCodec interface and the plain exports of a video plug-in.
//
// Records cross library boundaries with fixed sizes and offsets (pinned
// below). Buffers handed into a codec belong to the caller and live only
// for the call; buffers handed out belong to the codec and live only for the
// callback. Callbacks arrive on the codec's worker thread (the decoder's
// IDR request on the pushing thread); a codec must not be released or
// destroyed from inside one of its callbacks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/codec_log.h"

extern "C" {

// Parameters of a video codec; plug-ins copy the whole record.
struct VideoCodecParam {
  uint32_t type;         // codec type code; the hub may rewrite it at creation
  uint32_t rateControl;  // 'CBR ' or 'CRF ' (encoders)
  int32_t width;
  int32_t height;
  int32_t fps;
  int32_t bitrate;       // bit/s (encoders)
  int32_t skip;          // skip-encoding switch (encoders)
  uint8_t desktop;       // 1 for screen or document content
  uint32_t pix_fmt;      // pixel format in (encoders) or out (decoders)
  int32_t extra1;        // carried, not interpreted
  int32_t extra2;        // carried, not interpreted
  int32_t igop;          // 1: infinite group of pictures, IDR on request
  int32_t extra3;        // carried, not interpreted
};
static_assert(sizeof(VideoCodecParam) == 52);
static_assert(offsetof(VideoCodecParam, skip) == 24);
static_assert(offsetof(VideoCodecParam, desktop) == 28);
static_assert(offsetof(VideoCodecParam, pix_fmt) == 32);
static_assert(offsetof(VideoCodecParam, igop) == 44);
static_assert(offsetof(VideoCodecParam, extra3) == 48);

// One video frame into or out of a codec: Annex-B units (each with a start
// code) for compressed frames, a tightly packed picture for raw ones.
struct VCodecBuffer {
  uint8_t* data;
  int32_t length;      // bytes at data
  int32_t value;       // carried from an input frame to the outputs made of it
  uint64_t timestamp;  // milliseconds, carried unchanged
  uint8_t keyFrame;    // non-zero: key frame
  // Non-zero on a frame given to a decoder only to lead it from a key frame
  // to a seek point: its picture is not shown. It sits in what was padding,
  // so a codec that does not read it sees the record it always did.
  uint8_t decodeOnly = 0;
};
static_assert(sizeof(VCodecBuffer) == 32);
static_assert(offsetof(VCodecBuffer, length) == 8);
static_assert(offsetof(VCodecBuffer, value) == 12);
static_assert(offsetof(VCodecBuffer, timestamp) == 16);
static_assert(offsetof(VCodecBuffer, keyFrame) == 24);
static_assert(offsetof(VCodecBuffer, decodeOnly) == 25);

// One output frame; kind is 1 for software-decoded pictures, else 0.
typedef void (*VideoFrameCallback)(void* user, const VCodecBuffer* frame, uint8_t kind);
// An event: 0 (value 0) asks for an IDR frame; -2 (value: NUL-terminated
// text) says an encoder cannot serve the configuration.
typedef void (*VideoErrorCallback)(void* user, int32_t event, intptr_t value);

}  // extern "C"

// The video codec object behind a handle. Results are 0 for success unless
// an operation says otherwise. The slot order is part of the contract.
class IVideoCodec {
 public:
  virtual ~IVideoCodec() = default;
  virtual int32_t Init(const VideoCodecParam* param) = 0;
  virtual int32_t Release() = 0;
  virtual int32_t SetDisplayWindow(void* window) = 0;
  virtual int32_t GetDisplayWindow(void** window) = 0;
  // A record equal in type, width, height, fps, bitrate and pix_fmt changes
  // nothing; an initialised codec is released and initialised again.
  virtual int32_t SetCodecParam(const VideoCodecParam* param) = 0;
  virtual int32_t GetCodecParam(VideoCodecParam* param) = 0;
  virtual void PushVideoFrame(const VCodecBuffer* frame) = 0;
  virtual void SetMediaCallback(VideoFrameCallback frame, VideoErrorCallback error) = 0;
  virtual void SetEncodeTypeIDR(int32_t flag) = 0;
};

// The plain exports of a video plug-in, as the hub binds them by name.
extern "C" {
typedef void (*SetVideoCodecLogFn)(CodecLogFun message, CodecLogFun error, CodecLogFun warning,
                                   CodecLogFun debug);
typedef IVideoCodec* (*VideoCodecCreateFn)(const VideoCodecParam* param, uint32_t encoder,
                                           void* user);
typedef void (*VideoCodecDestroyFn)(IVideoCodec* codec);
typedef int32_t (*VideoCodecInitFn)(IVideoCodec* codec, const VideoCodecParam* param);
typedef int32_t (*VideoCodecReleaseFn)(IVideoCodec* codec);
typedef int32_t (*VideoCodecSetDisplayFn)(IVideoCodec* codec, void* window);
typedef int32_t (*VideoCodecGetDisplayFn)(IVideoCodec* codec, void** window);
typedef int32_t (*VideoCodecSetCallBackFn)(IVideoCodec* codec, VideoFrameCallback frame,
                                           VideoErrorCallback error);
typedef int32_t (*VideoCodecSetCodecParamFn)(IVideoCodec* codec, const VideoCodecParam* param);
typedef int32_t (*VideoCodecGetCodecParamFn)(IVideoCodec* codec, VideoCodecParam* param);
typedef void (*PushVideoFrameFn)(IVideoCodec* codec, const VCodecBuffer* frame);
typedef void (*SetEncodeTypeIDRFn)(IVideoCodec* codec, int32_t flag);
}
