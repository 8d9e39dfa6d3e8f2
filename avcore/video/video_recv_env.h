// What a video receive stream reaches outside itself, gathered in one
// record so that tests can replace any part: the codec hub's video exports,
// the render loader, the stream clock, the process-wide settings it reads
// at each use, the host's event callback and the live streams.
//
// FrameworkVideoRecvEnv() gives the real ones. Every member must be set;
// the functions are called from the stream's threads (pushing, decode,
// decoder worker, control) and must be thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "avcore/include/avcore_video_settings.h"
#include "avcore/include/live_params.h"
#include "avcore/include/zr_media_render.h"
#include "codec/video_codec.h"

namespace avcore {

// The codec hub's video decoder calls (codec_hub.h).
struct VideoDecoderCalls {
  IVideoCodec* (*create)(VideoCodecParam* param, uint8_t encoder, void* user);
  void (*destroy)(IVideoCodec* codec);
  int32_t (*setCallBack)(IVideoCodec* codec, VideoFrameCallback frame, VideoErrorCallback error);
  int32_t (*init)(IVideoCodec* codec, const VideoCodecParam* param);
  int32_t (*getCodecParam)(IVideoCodec* codec, VideoCodecParam* param);
  int32_t (*release)(IVideoCodec* codec);
  void (*push)(IVideoCodec* codec, const VCodecBuffer* frame);
};

// The render loader's media video render (render_factory.h).
struct VideoRenderCalls {
  IZRMediaRender* (*create)(const VideoRenderCreateParam* param);
  void (*destroy)(IZRMediaRender* render);
};

// Who runs the decode loop: the stream's own thread, or the caller through
// VideoRecvStream::DecodeStep (tests that step a fake clock).
enum class DecodeDriver { kOwnThread, kCaller };

class RecordClock;

struct VideoRecvEnv {
  VideoDecoderCalls decoder;
  VideoRenderCalls render;
  DecodeDriver driver = DecodeDriver::kOwnThread;

  // Stream clock, monotonic milliseconds.
  std::function<int64_t()> clockMs;
  // The player's shared record clock (avcore/core/record_clock.h), or null:
  // in player mode, pictures are held against it instead of the paired
  // audio time once it runs. Must outlive the stream.
  RecordClock* recordClock = nullptr;
  // Wall-clock milliseconds for the quality counters; null: the default.
  int64_t (*qosClockMs)() = nullptr;

  // Process-wide values, read at each use.
  std::function<int()> renderVideo;           // "IsRenderVideo"
  std::function<int()> isPlayer;              // "IsPlayer"
  std::function<int()> hardwareDecoder;       // SetDecoderType
  std::function<int()> configuredDecoderType; // "DecoderType": -1 no file, 0, 1
  std::function<int()> rightMarginMs;         // SetAVSyncRegion
  std::function<std::string(int kind)> defaultPicture;  // kinds 0-2, empty: none
  std::function<FrameworkEventCallback()> eventCallback;

  // Hands one decoded picture to live stream `liveID` (OnLiveFrameEx).
  std::function<void(int liveID, const LiveSourceInfo* info, const uint8_t* picture, int length,
                     int64_t timestamp, int orientation)>
      liveFrame;
  // Hands one composed record picture of a render to live stream `liveID`
  // (OnLiveFrame with source 10); used by the document stream only, may be
  // null for the others.
  std::function<void(int liveID, const LiveSourceInfo* info, const uint8_t* picture, int length)> liveRecordFrame;
};

// The codec hub, the render loader, the framework's settings and live
// streams, own decode thread.
VideoRecvEnv FrameworkVideoRecvEnv();

// Makes and drops the H.264 decoder the first stream would make, so that
// its plug-in and the codec library behind it (tens of milliseconds to
// load) are in the process before the first stream starts. A player's
// framework does it at its set-up, which runs while the player logs into
// its cluster. Nothing happens when no decoder can be made (the first
// stream then says why).
void LoadVideoDecoderAhead(const VideoRecvEnv& env);

}  // namespace avcore
