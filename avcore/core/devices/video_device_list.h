// The camera list of GetVideoDeviceList(Ex) and GetUniqueName.
//
// Each camera gets a unique name at first sight: its friendly name, or, when
// listed cameras already carry names containing it, the longest of those
// with "1" appended (Cam, Cam1, Cam11; Web Cam then Cam gives Web Cam1). The
// name stays with the camera's device path for the life of the process, so
// a camera unplugged and plugged in again gets its earlier name back. A
// camera's formats are read once, when it is first seen; a camera that
// cannot be opened is left out.
//
// Thread-safety: every member takes the list's mutex (the device mutex).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "avcore/core/devices/camera_probe.h"
#include "avcore/include/avcore_devices.h"

namespace avcore {

// The unique name for a camera called `friendly` among cameras already
// named `taken` (pure).
std::string MakeUniqueName(const std::vector<std::string>& taken, const std::string& friendly);

// Fills a record's formats from a camera's capabilities: colour spaces in
// order of first appearance (at most kVideoFormatsMax), then each
// capability's size and rate under its colour space (at most
// kVideoCapabilitiesMax each; the rest are dropped).
void FillFormats(const std::vector<CameraCapability>& caps, VideoDeviceInfo* info);

class VideoDeviceList {
 public:
  explicit VideoDeviceList(CameraProbe probe);

  // Refreshes the list and copies at most maxNum records in device-path
  // order; *count the records written. 0; 1 for bad arguments, no camera
  // system or no camera (the lines say which).
  int List(VideoDeviceInfoEx* out, int maxNum, int* count);

  // The device path of the camera named `uniqueName`; empty when none.
  std::string DevicePathOf(const std::string& uniqueName);

 private:
  CameraProbe probe_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<VideoDeviceInfoEx>> cache_;  // by device path; guarded by mutex_
  std::map<std::string, std::string> names_;                          // path -> unique name; never shrinks
};

// The process's list over V4L2.
VideoDeviceList& ProcessVideoDevices();

}  // namespace avcore
