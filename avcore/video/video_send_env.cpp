/*
 * Binds a video send stream's outside calls to the real codecs, captures, renders, clock and live
 * streams, and prepares captures for it. FrameworkVideoSendEnv builds the record from function
 * addresses and small lambdas. FillSendCaptureParam uses that record's uniqueName to work out the
 * device text a capture is created with, and AttachSendCapture gives an existing capture its
 * callbacks. None of the three keeps state between calls.
 */
#include "avcore/video/video_send_env.h"

#include <cstdio>

#include "avcore/core/capture_factory.h"
#include "avcore/core/codec_config.h"
#include "avcore/core/devices/video_device_list.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/live/live_frame.h"
#include "avcore/core/media_clock.h"
#include "avcore/core/render_factory.h"
#include "avcore/tracelog/trace_log.h"
#include "codec_hub.h"

namespace avcore {

VideoSendEnv FrameworkVideoSendEnv() {
  // qosClockMs is not set below; its null default selects the default clock for the quality
  // counters.
  VideoSendEnv env;
  env.encoder.create = &ZRVideoCodecCreate;
  env.encoder.destroy = &ZRVideoCodecDestroy;
  env.encoder.setCallBack = &ZRVideoCodecSetCallBack;
  env.encoder.init = &ZRVideoCodecInit;
  env.encoder.getCodecParam = &ZRVideoCodecGetCodecParam;
  env.encoder.release = &ZRVideoCodecRelease;
  env.encoder.push = &ZRPushVideoFrame;
  env.encoder.forceIDR = &ZRSetEncodeTypeIDR;
  env.capture = {&ZRMediaCaptureFactory::CreateVideoCapture, &ZRMediaCaptureFactory::DestroyVideoCapture};
  env.render = {&ZRMediaRenderFactory::CreateVideoRender, &ZRMediaRenderFactory::DestroyVideoRender};
  env.layerRender = {&ZRMediaRenderFactory::CreateVirtualLayerRender, &ZRMediaRenderFactory::DestroyVirtualLayerRender};
  // The setting is loaded inside the lambda, so a later change reaches streams that already hold
  // this record.
  env.hardwareDecoder = [] { return Settings().decoderType.load(); };
  env.clockMs = [] { return GetTimeOfDayMs(); };
  env.encoderType = [] { return ReadEncoderType(); };
  env.uniqueName = [](const std::string& name) { return ProcessVideoDevices().DevicePathOf(name); };
  env.liveFrame = [](int liveID, const LiveSourceInfo* info, const uint8_t* data, int length) {
    OnLiveFrame(liveID, info, 0, 0, data, length);
  };
  env.liveDocFrame = [](int liveID, const LiveSourceInfo* info, const uint8_t* data, int length, int64_t timestamp) {
    OnLiveFrameEx(liveID, info, 4, 0, data, length, timestamp, 0);
  };
  return env;
}

bool FillSendCaptureParam(const VideoSendEnv& env, const VideoCaptureParam& cap, const std::string& device,
                          ZRWindowHandle windows, DeviceLostCallback deviceLost, int streamID,
                          VideoCaptureCreateParam* p) {
  *p = VideoCaptureCreateParam{};
  p->width = cap.width;
  p->height = cap.height;
  p->fps = cap.fps;
  // Both ends count: 0 and 6 are copied, -1 and 7 are not. The rest of the record is filled either
  // way, so false does not mean an unusable record.
  const bool colourSpace = cap.colorSpace >= 0 && cap.colorSpace <= 6;
  if (colourSpace) p->colorSpace = cap.colorSpace;
  p->displayWindow = windows;
  p->deviceLostCallback = deviceLost;
  p->streamID = streamID;
  const bool byName = device == "Virtual Cam" || device == "DesktopCapture" || device == "DesktopCaptureEx";
  const std::string name = byName ? device : env.uniqueName(device);
  // snprintf cuts a name longer than the field and still ends it with a zero byte.
  std::snprintf(p->deviceName, sizeof(p->deviceName), "%s", name.c_str());
  return colourSpace;
}

CaptureAttach AttachSendCapture(IZRMediaCapture* capture, IZRMediaCallback* sink, bool withTimePoint,
                                TimePointCallback timePoint, const char* tag, int* code) {
  *code = capture->SetMediaCallback(sink);
  if (*code != 0) {
    LogError("[%s] : VideoCapture SetMediaCallback Failed!ret=%d", tag, *code);
    return CaptureAttach::kSinkRefused;
  }
  // *code is already 0 from the sink call, so leaving out the time point still reports success.
  if (!withTimePoint) return CaptureAttach::kOk;
  *code = capture->SetTimePointCallback(timePoint);
  if (*code != 0) {
    LogError("[%s] : VideoCapture SetTimePointCallback Failed!ret=%d", tag, *code);
    return CaptureAttach::kTimePointRefused;
  }
  return CaptureAttach::kOk;
}

}  // namespace avcore
