// The render plug-in interface and its creation records, as AvCore calls them.
// A render plug-in (a module in the plug-in folder) exports
//   IZRMediaRender* CreateVideoRender(const VideoRenderCreateParam*)
//   void            DestroyVideoRender(IZRMediaRender*)
// and, for audio, CreateAudioRender/DestroyAudioRender with
// AudioRenderCreateParam. A render is released only through the destroy
// export of the plug-in that made it: the interface has no destructor slot.
// Results are 0 for success unless a slot says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "avcore/include/draw_records.h"
#include "avcore/include/time_point.h"
#include "avcore/include/window_handle.h"
#include "avcore/include/zr_media_callback.h"

// One source of a composed virtual-layer picture (40 bytes).
struct VirtualLayerInfo {
  int16_t sourceid;
  int16_t srcW;
  int16_t srcH;
  int16_t reserved;   // padding, zero
  int32_t clipLeft;   // all four 0: the whole source
  int32_t clipTop;
  int32_t clipRight;
  int32_t clipBottom;
  int32_t fmt;        // 0 I420, 5 RGBA
  int16_t xPos;
  int16_t yPos;
  int16_t dstW;
  int16_t dstH;
  int32_t order;      // stacking order, ascending
};

static_assert(sizeof(VirtualLayerInfo) == 40);
static_assert(offsetof(VirtualLayerInfo, clipLeft) == 8);
static_assert(offsetof(VirtualLayerInfo, fmt) == 24);
static_assert(offsetof(VirtualLayerInfo, xPos) == 28);
static_assert(offsetof(VirtualLayerInfo, dstH) == 34);
static_assert(offsetof(VirtualLayerInfo, order) == 36);

// Read by the plug-in during creation only; width and height positive, even.
struct VideoRenderCreateParam {
  int32_t width;
  int32_t height;
  int32_t frameRate;
  int32_t reserved;              // alignment of displayWindow; zero
  ZRWindowHandle displayWindow;  // the window to draw into
  int32_t streamID;              // echoed in time-point reports
  int32_t isMirror;              // 1 mirrors the picture
  int32_t aspx;                  // -2 keep aspect, -1 stretch, or a ratio
  int32_t aspy;
};

static_assert(sizeof(VideoRenderCreateParam) == 40);
static_assert(offsetof(VideoRenderCreateParam, frameRate) == 8);
static_assert(offsetof(VideoRenderCreateParam, displayWindow) == 16);
static_assert(offsetof(VideoRenderCreateParam, streamID) == 24);
static_assert(offsetof(VideoRenderCreateParam, isMirror) == 28);
static_assert(offsetof(VideoRenderCreateParam, aspx) == 32);
static_assert(offsetof(VideoRenderCreateParam, aspy) == 36);

struct AudioRenderCreateParam {
  int32_t sampleRate;
  int32_t bitsPerSample;
  int32_t channels;
  int32_t reserved[2];                  // not set by AvCore, not read by renders
  char audioRenderName[260];            // playback device name (or part of it)
  DeviceLostCallback deviceLostCallback;
  int32_t streamID;
};

static_assert(sizeof(AudioRenderCreateParam) == 296);
static_assert(offsetof(AudioRenderCreateParam, audioRenderName) == 20);
static_assert(offsetof(AudioRenderCreateParam, deviceLostCallback) == 280);
static_assert(offsetof(AudioRenderCreateParam, streamID) == 288);

// The render interface: 18 operations in this slot order (16 and 17 added at the end, with defaults).
// Start's result when OpenGL cannot be set up on the render's window (no
// GLX on the display, no GL visual, a driver below OpenGL 2.0, a context
// that cannot be made or made current).
constexpr int kRenderNoOpenGl = -10010;

class IZRMediaRender {
 public:
  // 0: newest picture with a time-point report (I420, length, frame time
  // stamp, size). Named apart from slot 2 because both take the same
  // arguments.
  virtual int InputNewestMediaFrame(const uint8_t* picture, int length, int64_t timestamp,
                                    int width, int height) = 0;
  // 1: newest picture with cursor shape and position.
  virtual int InputMediaFrame(const uint8_t* picture, int length, int width, int height,
                              int16_t cursorShape, int16_t cursorX, int16_t cursorY) = 0;
  // 2: queued picture with an explicit time stamp.
  virtual int InputMediaFrame(const uint8_t* picture, int length, int64_t timestamp, int width,
                              int height) = 0;
  // 3: queued picture followed by its 8-byte millisecond time stamp; length 0
  // means width * height * 3 / 2. An audio render takes one PCM block here.
  // A null picture must be refused with a non-zero result.
  virtual int InputMediaFrame(const uint8_t* data, int length, int width, int height) = 0;
  // Starts the render. A render that sets OpenGL up on its drawing thread
  // returns once it knows whether that worked, kRenderNoOpenGl when not
  // (nothing will be drawn; the render does not run).
  virtual int Start() = 0;                                            // 4
  virtual int Stop() = 0;                                             // 5
  virtual void SetAudioTimeStamp(int64_t playTime) = 0;               // 6
  virtual int SetVideoOrientation(int orientation, int value) = 0;    // 7
  virtual int SetFrameRate(int fps) { return 0; }                     // 8
  virtual int SetTimePointCallback(TimePointCallback callback, int streamID) = 0;  // 9
  virtual int NotifyStopReceiving(int reason) { return 0; }           // 10
  virtual int SetVirtualLayerInfo(int canvasWidth, int canvasHeight,  // 11
                                  const VirtualLayerInfo* items, int count) {
    return 0;
  }
  virtual int DrawElement(DrawElementParam* element) { return 0; }    // 12
  virtual int DrawCommand(DrawCommandParam* command) { return 0; }    // 13
  // 14: sink for the render's composed output, null to stop it; the result
  // is not read.
  virtual int SetCallback(IZRMediaCallback* sink) { return 0; }
  // 15: kind 0 no data, 1 local network poor, 2 remote network poor.
  virtual int SetDefaultPicture(int kind, const char* path) { return 0; }
  // 16: an audio render's sound not yet heard (handed over, still in its
  // buffers and the device's latency), in ms. 0 with *ms set; -1 when the
  // render cannot tell (the caller then paces by what it hands over).
  virtual int GetUnplayedMs(int64_t* ms) { return -1; }
  // 17: 1: the caller hands queued pictures over when they are due (they
  // are already paced against the sound), so a video render draws each as
  // it comes instead of pacing it again by its time stamp; 0: the render
  // paces (the default). 0 taken; -1 a render without pacing of its own.
  virtual int SetCallerPaced(int paced) { return -1; }
  // 18: a video render that draws on a thread of its own: how long a
  // picture input takes to be drawn (a running mean), in ms. 0 with *ms
  // set; -1 when it cannot tell (nothing drawn yet, drawn at input).
  virtual int GetDrawDelayMs(int64_t* ms) { return -1; }

 protected:
  ~IZRMediaRender() = default;
};

// The plug-in exports, as looked up by name.
using CreateVideoRenderFunc = IZRMediaRender* (*)(const VideoRenderCreateParam*);
using DestroyVideoRenderFunc = void (*)(IZRMediaRender*);
using CreateAudioRenderFunc = IZRMediaRender* (*)(const AudioRenderCreateParam*);
using DestroyAudioRenderFunc = void (*)(IZRMediaRender*);
