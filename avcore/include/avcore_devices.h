// Device lists and stand-alone device tests of AvCore, usable without any
// stream: cameras with their formats, audio capture and playback devices
// (PulseAudio sources and sinks, named by description), the volume of an
// audio device, an OpenGL capability test on a window, and four device
// tests: camera to window, camera to window with a mosaic rectangle,
// microphone to WAV file, WAV file to a playback device. Every function logs
// through the trace log.
//
// Thread-safety: any thread. The camera list and GetUniqueName are
// serialised on one device mutex; the two camera tests share another, each
// audio test has its own; the audio lists and volumes open their own server
// connection per call. Each test kind runs at most once: a new start stops
// the running one of its kind first, and a failed start leaves none. The
// capture tests' callbacks run on the capture plug-in's thread, the render
// test's on the sound server connection's thread; none of them may start or
// stop a test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "avcore/include/avcore_export.h"
#include "avcore/include/window_handle.h"

// Colour-space codes of a camera format (also VideoCaptureCreateParam's).
enum VideoColorSpace : int32_t {
  COLORSPACE_I420 = 0,
  COLORSPACE_YV12 = 1,
  COLORSPACE_NV12 = 2,
  COLORSPACE_YUY2 = 3,
  COLORSPACE_YUYV = 4,
  COLORSPACE_MJPG = 6,
};

constexpr int kVideoFormatsMax = 32;        // colour spaces of one camera
constexpr int kVideoCapabilitiesMax = 128;  // sizes of one colour space
constexpr int kVideoDeviceNameBytes = 256;

struct VideoFrameSize {
  int32_t width, height;
};

struct VideoColorSpaceInfo {
  int32_t colorSpace;
  VideoFrameSize sizes[kVideoCapabilitiesMax];  // in capability order
  int32_t fps[kVideoCapabilitiesMax];           // of the size at the same index
  int32_t sizeCount;
  int32_t fpsCount;  // always equal to sizeCount
};
static_assert(sizeof(VideoColorSpaceInfo) == 1548);
static_assert(offsetof(VideoColorSpaceInfo, fps) == 1028);
static_assert(offsetof(VideoColorSpaceInfo, sizeCount) == 1540);

struct VideoDeviceInfo {
  char name[kVideoDeviceNameBytes];  // the camera's unique name
  VideoColorSpaceInfo formats[kVideoFormatsMax];
  int32_t formatCount;
};
static_assert(offsetof(VideoDeviceInfo, formats) == 256);
static_assert(offsetof(VideoDeviceInfo, formatCount) == 256 + 32 * 1548);

struct VideoDeviceInfoEx {
  VideoDeviceInfo info;
  uint8_t signalOk;  // 1: no analogue decoder, or one whose horizontal sync is locked
  uint8_t isAnalog;  // 1: the camera has an analogue video decoder
};
static_assert(offsetof(VideoDeviceInfoEx, signalOk) == sizeof(VideoDeviceInfo));

// A rectangle of the camera test picture, in pixels.
struct MosaicRegion {
  int32_t x, y, width, height;
};
static_assert(sizeof(MosaicRegion) == 16);

// Camera test: each captured picture as the capture delivered it (I420 of
// width x height followed by its 8-byte millisecond timestamp; length counts
// both). The data is valid during the call only.
using VideoTestFrameCallback = void (*)(const char* data, int width, int height, int length);
// Microphone test: the PCM of each captured block, without its timestamp.
using AudioTestPcmCallback = void (*)(const char* pcm, int length);
// Render test finish: (0, text, context) once the WAV has been played.
using AudioRenderFinishCallback = void (*)(int code, const char* text, void* context);

extern "C" {

// Cameras, in device-name order: at most maxNum records, *devicenum the
// number written. 0; 1 for bad arguments or when the system has no camera.
AVCORE_API int GetVideoDeviceListEx(VideoDeviceInfoEx* devInfo, int maxNum, int* devicenum);
// The same without the flag bytes, at most listsize records; 0 or -1.
AVCORE_API int GetVideoDeviceList(VideoDeviceInfo* devInfo, int listsize, int* devicenum);

// Audio capture devices (sources) and playback devices (sinks): the first
// listsize names go into devInfo[i] (each buffer at least 64 bytes; names
// are cut at 63 bytes); *devicenum = all devices present. 0; 1 for bad
// arguments, no device or no sound server.
AVCORE_API int GetAudioCaptureDeviceList(char** devInfo, int listsize, int* devicenum);
AVCORE_API int GetAudioRenderDeviceList(char** devInfo, int listsize, int* devicenum);

// The volume (0-100) of the last audio device (sinks, then sources) whose
// name contains `device`. Set: 0, or 1 for an empty name, no such device or
// a refusal; the volume is clamped. Get: the volume; 1 for an empty name or
// no such device; -1 when reading fails.
AVCORE_API int SetVolume(const char* device, int volume);
AVCORE_API int GetVolume(const char* device);

// 0 when the window can render with OpenGL 2.0 (or video rendering is
// switched off, without touching the window); 1 no window, 2 no suitable
// visual, 3 no context, 4 cannot make it current, 5 GLEW fails, 6 the
// needed GL features are missing. Texts go to standard output.
AVCORE_API int OpenGLVerisonTest(ZRWindowHandle displayWindow);

// Shows the camera `deviceName` (a name from GetVideoDeviceList, or
// "Virtual Cam") in `window` (0: no window, pictures go to the callback
// only) at width x height, fps and colorSpace (0-6). 0 started; 1 width or
// height not positive and even, 2 fps not positive, 3 no device name, 5 no
// memory, 6 the capture or the render cannot be made or started (also an
// unknown colour space or a camera that is not listed).
AVCORE_API int StartVideoCaptureTest(int width, int height, int fps, int colorSpace, char* deviceName,
                                     ZRWindowHandle window, VideoTestFrameCallback callback);
AVCORE_API int StopVideoCaptureTest();

// The same, with `region` (copied) covered by a mosaic in the window: luma
// in a 16/235 checkerboard, chroma 128. The region must lie strictly inside
// the picture (x + width < picture width, y + height < picture height),
// with no negative field; a region of zero width or height masks nothing.
// A missing or refused region gives 6. The callback sees the picture
// unmasked; only the window shows the mosaic.
AVCORE_API int StartVideoCaptureTestEx(int width, int height, int fps, int colorSpace, char* deviceName,
                                       ZRWindowHandle window, VideoTestFrameCallback callback,
                                       const MosaicRegion* region);
AVCORE_API int StopVideoCaptureTestEx();

// Records the microphone (or, when no capture device has that name, the
// loopback of the playback device) `deviceName` to a PCM WAV file at
// wavPath, handing each block to `callback` too. The file is a valid WAV
// from the start and gets its final sizes when the test stops. 0 started;
// 1 a rate, channel count or sample size that is not positive or that a WAV
// header cannot hold (sizes are whole bytes), 2 no device name, 3 no path,
// 4 no memory, 5 the file cannot be created or the capture cannot be made
// or started (a file already created is left as a valid empty WAV).
AVCORE_API int StartAudioCaptureTest(int sampleRate, int channels, int bitsPerSample, char* deviceName,
                                     AudioTestPcmCallback callback, const char* wavPath);
AVCORE_API int StopAudioCaptureTest();

// Plays a PCM WAV file on the first playback device whose name contains
// deviceName: 0; 1 no device name or the file cannot be opened, 2 no path
// or a malformed or empty WAV, 3 no memory, 4 no playback device, 5 the
// devices cannot be listed, 6 the device cannot be opened, 7 no such
// device, 9 the data cannot be queued; -1 no memory for the test.
AVCORE_API int StartAudioRenderTest(const char* deviceName, const char* wavPath, AudioRenderFinishCallback callback,
                                    void* context);
AVCORE_API int StopAudioRenderTest();

}  // extern "C"

// The device path of the camera listed under `name` (a unique name as
// GetVideoDeviceList gives it); empty when not listed. C++ linkage: the
// caller and the library share one standard library.
AVCORE_API std::string GetUniqueName(char* name);
