// Device list and device test exports (avcore_devices.h).
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "avcore/core/devices/audio_capture_test.h"
#include "avcore/core/devices/audio_devices.h"
#include "avcore/core/devices/audio_render_test.h"
#include "avcore/core/devices/gl_test.h"
#include "avcore/core/devices/video_capture_test.h"
#include "avcore/core/devices/video_device_list.h"
#include "avcore/core/framework.h"
#include "avcore/include/avcore_devices.h"
#include "avcore/tracelog/trace_log.h"

using namespace avcore;

namespace {

// The number of records in the scratch table, also passed as the limit when the table is filled;
// the two uses must agree, or the listing could run past the table.
constexpr int kScratchDevices = 32;
constexpr size_t kAudioNameBytes = 64;  // each caller buffer holds at least this

// The wave-device style lists over the sound server's devices.
int AudioDeviceList(AudioDirection direction, char** devInfo, int listsize, int* devicenum) {
  const bool capture = direction == AudioDirection::kCapture;
  if (devInfo == nullptr || devicenum == nullptr || listsize <= 0) {
    LogError("[Device] : devInfo is NULL or devicenum is NULL,listsize[%d] is invalid", listsize);
    return 1;
  }
  std::vector<std::string> names;
  // A failed listing and an empty one are answered alike, with 1, and *devicenum keeps its old
  // value.
  if (!ListAudioDevices(direction, &names) || names.empty()) {
    LogError(capture ? "[Device] : GetAudioInputDevices waveInGetNumDevs Failed!"
                     : "[Device] : GetAudioOutputDevices waveOutGetNumDevs Failed!");
    return 1;
  }
  // Only the copying is limited by listsize; the count reported is the full one. With 5 devices
  // and a listsize of 3, three names are copied and *devicenum becomes 5, so the caller can see
  // that its list was too short.
  size_t written = std::min(names.size(), static_cast<size_t>(listsize));
  for (size_t k = 0; k < written; ++k) {
    // A null entry is passed over but keeps its place: the device at that index is not moved to
    // the next buffer, and it still counts.
    if (devInfo[k] == nullptr) continue;
    // One byte is kept for the terminator: a 70-byte name is cut to 63 bytes and the zero goes to
    // index 63, the last of a 64-byte buffer.
    size_t n = std::min(names[k].size(), kAudioNameBytes - 1);
    std::memcpy(devInfo[k], names[k].data(), n);
    devInfo[k][n] = '\0';
  }
  *devicenum = static_cast<int>(names.size());
  return 0;
}

// GetVideoDeviceList's table of flagged records.
struct Scratch {
  // Held from before the table is made until its records are copied out, since all callers share
  // the one table.
  std::mutex mutex;
  std::unique_ptr<VideoDeviceInfoEx[]> table;  // guarded by mutex
};

// The local static is constructed on the first call, and C++ makes that safe when several threads
// arrive at once.
Scratch& scratch() {
  static Scratch s;
  return s;
}

}  // namespace

extern "C" {

int GetVideoDeviceListEx(VideoDeviceInfoEx* devInfo, int maxNum, int* devicenum) {
  return ProcessVideoDevices().List(devInfo, maxNum, devicenum);
}

// Lists into the shared table of larger records, then copies only the info part of each to the
// caller. Unlike in the audio lists, the count is capped at listsize: 5 devices found with a
// listsize of 3 give 3 records and *devicenum 3.
int GetVideoDeviceList(VideoDeviceInfo* devInfo, int listsize, int* devicenum) {
  if (devInfo == nullptr || devicenum == nullptr || listsize <= 0) {
    LogError("[Device] : devInfo is NULL or devicenum is NULL,listsize[%d] is invalid", listsize);
    return -1;
  }
  Scratch& s = scratch();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Made on the first use and kept for later calls, which overwrite its records.
  if (!s.table) s.table = std::make_unique<VideoDeviceInfoEx[]>(kScratchDevices);
  int found = 0;
  if (GetVideoDeviceListEx(s.table.get(), kScratchDevices, &found) != 0) {
    LogError("GetVideoDeviceListEx failed");
    return -1;
  }
  *devicenum = std::min(listsize, found);
  for (int k = 0; k < *devicenum; ++k) std::memcpy(&devInfo[k], &s.table[k].info, sizeof(VideoDeviceInfo));
  return 0;
}

int GetAudioCaptureDeviceList(char** devInfo, int listsize, int* devicenum) {
  return AudioDeviceList(AudioDirection::kCapture, devInfo, listsize, devicenum);
}

int GetAudioRenderDeviceList(char** devInfo, int listsize, int* devicenum) {
  return AudioDeviceList(AudioDirection::kRender, devInfo, listsize, devicenum);
}

int SetVolume(const char* device, int volume) { return SetDeviceVolume(device, volume); }

int GetVolume(const char* device) { return GetDeviceVolume(device); }

int StartAudioRenderTest(const char* deviceName, const char* wavPath, AudioRenderFinishCallback callback,
                         void* context) {
  return StartRenderTest(deviceName, wavPath, callback, context);
}

int StopAudioRenderTest() { return StopRenderTest(); }

// Shares StartVideoTest with StartVideoCaptureTestEx; the kind tells the two apart, and the plain
// one has no region to pass. Each stop export names the same kind as its start, so the two must be
// used in matching pairs.
int StartVideoCaptureTest(int width, int height, int fps, int colorSpace, char* deviceName, ZRWindowHandle window,
                          VideoTestFrameCallback callback) {
  return StartVideoTest(VideoTestKind::kPlain, width, height, fps, colorSpace, deviceName, window, callback,
                        nullptr);
}

int StopVideoCaptureTest() { return StopVideoTest(VideoTestKind::kPlain); }

int StartVideoCaptureTestEx(int width, int height, int fps, int colorSpace, char* deviceName, ZRWindowHandle window,
                            VideoTestFrameCallback callback, const MosaicRegion* region) {
  return StartVideoTest(VideoTestKind::kMosaic, width, height, fps, colorSpace, deviceName, window, callback,
                        region);
}

int StopVideoCaptureTestEx() { return StopVideoTest(VideoTestKind::kMosaic); }

int StartAudioCaptureTest(int sampleRate, int channels, int bitsPerSample, char* deviceName,
                          AudioTestPcmCallback callback, const char* wavPath) {
  return StartAudioTest(sampleRate, channels, bitsPerSample, deviceName, callback, wavPath);
}

int StopAudioCaptureTest() { return StopAudioTest(); }

int OpenGLVerisonTest(ZRWindowHandle displayWindow) {
  // With video rendering switched off the test is not run and the answer is 0, without the window
  // being used.
  if (Switches().renderVideo.load() == 0) return 0;
  return GlWindowTest(displayWindow);
}

}  // extern "C"

// Stands outside the extern "C" block because it returns a std::string, a class type that C cannot
// receive. A null name is answered here and does not reach the device list.
std::string GetUniqueName(char* name) {
  if (name == nullptr) return "";
  return ProcessVideoDevices().DevicePathOf(name);
}
