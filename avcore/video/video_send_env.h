// What a video send stream reaches outside itself, gathered in one record
// so that tests can replace any part: the codec hub's encoder calls, the
// capture and render loaders, the clock, the "EncoderType" setting, the
// camera's unique name and the live streams.
//
// FrameworkVideoSendEnv() gives the real ones. Every member must be set;
// the functions are called from the stream's threads (capture, encoder
// worker, watchdog, control) and must be thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "avcore/include/live_params.h"
#include "avcore/include/zr_media_capture.h"
#include "avcore/video/video_recv_env.h"

namespace avcore {

// The hub's codec calls (as for decoders) and the IDR request.
struct VideoEncoderCalls : VideoDecoderCalls {
  void (*forceIDR)(IVideoCodec* codec, int32_t flag);
};

// The capture loader's video captures (capture_factory.h). `device` must be
// the text the capture was made with.
struct VideoCaptureCalls {
  IZRMediaCapture* (*create)(const VideoCaptureCreateParam* param);
  void (*destroy)(IZRMediaCapture* capture, const char* device);
};

struct VideoSendEnv {
  VideoEncoderCalls encoder;
  VideoCaptureCalls capture;
  VideoRenderCalls render;
  // The virtual-layer render of the shared-document previews.
  VideoRenderCalls layerRender;

  // Wall-clock milliseconds: encoder start and last-frame times.
  std::function<int64_t()> clockMs;
  // Wall-clock milliseconds for the quality counters; null: the default.
  int64_t (*qosClockMs)() = nullptr;
  // "EncoderType" of "CodecConfig.ini": -1 without the file, else 0-9.
  std::function<int()> encoderType;
  // SetDecoderType: non-zero asks for the hardware document decoder.
  std::function<int()> hardwareDecoder;
  // The unique name of a camera by its display name (empty: unknown).
  std::function<std::string(const std::string& name)> uniqueName;
  // Hands one captured picture to live stream `liveID` (OnLiveFrame,
  // source 0, video).
  std::function<void(int liveID, const LiveSourceInfo* info, const uint8_t* data, int length)> liveFrame;
  // Hands one decoded document picture to live stream `liveID`
  // (OnLiveFrameEx, source 4, video, rotation 0).
  std::function<void(int liveID, const LiveSourceInfo* info, const uint8_t* data, int length, int64_t timestamp)>
      liveDocFrame;
};

VideoSendEnv FrameworkVideoSendEnv();

// A send stream's capture creation record for `device`: the capture's size
// and rate, its colour space when 0-6 (else the field stays 0 and false is
// returned for the caller to log), the window table, device-lost callback
// and stream identifier, and the device text: "Virtual Cam" and the desktop
// captures by name, a camera by its unique name.
bool FillSendCaptureParam(const VideoSendEnv& env, const VideoCaptureParam& cap, const std::string& device,
                          ZRWindowHandle windows, DeviceLostCallback deviceLost, int streamID,
                          VideoCaptureCreateParam* out);

// Which call a new capture refused.
enum class CaptureAttach { kOk, kSinkRefused, kTimePointRefused };
// Gives a new capture the stream's frame sink (SetMediaCallback) and, when
// `withTimePoint`, the time-point callback (may be null). Stops at the
// first refusal, logged with `tag`, its code in *code; the caller destroys
// the capture.
CaptureAttach AttachSendCapture(IZRMediaCapture* capture, IZRMediaCallback* sink, bool withTimePoint,
                                TimePointCallback timePoint, const char* tag, int* code);

}  // namespace avcore
