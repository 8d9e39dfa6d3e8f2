// The capture plug-in interface and its creation records. A video capture
// plug-in exports CreateVideoCapture/DestroyVideoCapture, an audio capture
// plug-in CreateAudioCapture/DestroyAudioCapture. Captures deliver frames on
// the plug-in's own threads through the IZRMediaCallback set on them: media
// source 0, type 0 (I420 followed by its 8-byte time stamp) or 2 (PCM).
#pragma once

#include <cstddef>
#include <cstdint>

#include "avcore/include/time_point.h"
#include "avcore/include/window_handle.h"
#include "avcore/include/zr_media_callback.h"

struct VideoCaptureCreateParam {
  int32_t width;
  int32_t height;
  int32_t fps;
  int32_t colorSpace;             // 0 to 6
  ZRWindowHandle displayWindow;   // send streams: address of their window pair
  int32_t reserved;               // not set by AvCore
  char deviceName[260];           // device name, or "DesktopCapture"/"DesktopCaptureEx"
  DeviceLostCallback deviceLostCallback;
  int32_t streamID;
  ZRWindowHandle capHwnd;         // window to capture (ScreenGrab); 0 the screen
};

static_assert(sizeof(VideoCaptureCreateParam) == 312);
static_assert(offsetof(VideoCaptureCreateParam, displayWindow) == 16);
static_assert(offsetof(VideoCaptureCreateParam, reserved) == 24);
static_assert(offsetof(VideoCaptureCreateParam, deviceName) == 28);
static_assert(offsetof(VideoCaptureCreateParam, deviceLostCallback) == 288);
static_assert(offsetof(VideoCaptureCreateParam, streamID) == 296);
static_assert(offsetof(VideoCaptureCreateParam, capHwnd) == 304);

// The device name sits where AudioRenderCreateParam keeps its device name.
struct AudioCaptureCreateParam {
  int32_t sampleRate;
  int32_t bitsPerSample;
  int32_t channels;
  int32_t reserved[2];
  char deviceName[260];
  DeviceLostCallback deviceLostCallback;
  int32_t streamID;
};

static_assert(sizeof(AudioCaptureCreateParam) == 296);
static_assert(offsetof(AudioCaptureCreateParam, deviceName) == 20);
static_assert(offsetof(AudioCaptureCreateParam, deviceLostCallback) == 280);
static_assert(offsetof(AudioCaptureCreateParam, streamID) == 288);

// The capture interface: 5 operations in this slot order; released only
// through the destroy export of the plug-in that made it.
class IZRMediaCapture {
 public:
  virtual int SetMediaCallback(IZRMediaCallback* sink) = 0;  // null gives -10001
  virtual int Start() = 0;
  virtual int Stop() = 0;
  virtual int GetActualParam(int* width, int* height) = 0;
  virtual int SetTimePointCallback(TimePointCallback callback) = 0;

 protected:
  ~IZRMediaCapture() = default;
};

// The window and desktop capture; same five operations.
class IZRWindowCapture : public IZRMediaCapture {
 protected:
  ~IZRWindowCapture() = default;
};

using CreateVideoCaptureFunc = IZRMediaCapture* (*)(const VideoCaptureCreateParam*);
using DestroyVideoCaptureFunc = void (*)(IZRMediaCapture*);
using CreateAudioCaptureFunc = IZRMediaCapture* (*)(const AudioCaptureCreateParam*);
using DestroyAudioCaptureFunc = void (*)(IZRMediaCapture*);
