// The control exports of the device-test fakes (scripted_capture.cpp,
// recording_render.cpp), as the tests look them up in the loaded modules.
#pragma once

#include <cstdint>

#include "avcore/include/zr_media_capture.h"
#include "avcore/include/zr_media_render.h"

// What a fake saw, by count.
struct FakeCounts {
  int created;
  int destroyed;
  int started;
  int stopped;
  int frames;  // render: pictures input; capture: frames delivered
  int late;    // render: pictures input while not started
};

extern "C" {
// Scripted capture (built as WinCapture.so and LoopTap.so). A capture with
// an empty device name is refused, as a camera or microphone plug-in refuses
// a device it cannot open.
using ScriptedCaptureResetFn = void (*)();
// Frames wait in order until a started capture delivers them on its thread.
using ScriptedCaptureQueueFn = void (*)(int source, int type, const uint8_t* data, int length);
// 1 once every queued frame was delivered (and its sink returned), 0 after
// timeoutMs.
using ScriptedCaptureWaitDeliveredFn = int (*)(int timeoutMs);
using ScriptedCaptureSetStartResultFn = void (*)(int result);
using ScriptedCaptureCountsFn = void (*)(FakeCounts* counts);
using ScriptedCaptureLastVideoFn = void (*)(VideoCaptureCreateParam* param);
using ScriptedCaptureLastAudioFn = void (*)(AudioCaptureCreateParam* param);

// Recording video render (built as WinRender.so).
using RecordingRenderResetFn = void (*)();
using RecordingRenderSetStartResultFn = void (*)(int result);
using RecordingRenderRefuseCreateFn = void (*)(int refuse);
using RecordingRenderCountsFn = void (*)(FakeCounts* counts);
using RecordingRenderLastParamFn = void (*)(VideoRenderCreateParam* param);
// Copies the last picture input (form 3) into out; returns its length.
using RecordingRenderLastFrameFn = int (*)(uint8_t* out, int capacity, int* width, int* height);
}
