// What the camera list asks of the system: the cameras present, each one's
// capabilities (colour space, frame size, frame rate) and its analogue
// signal flags. The process uses the V4L2 probe (v4l2_probe.h); tests give
// their own.
//
// Thread-safety: called under the device mutex only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace avcore {

struct CameraEntry {
  std::string displayName;   // the device path the capture plug-in opens
  std::string friendlyName;  // what the driver calls the camera
};

// One capability of a camera. `subtype` is the device's pixel-format code
// (a V4L2 fourcc); it maps onto the colour-space codes, others are skipped.
struct CameraCapability {
  uint32_t subtype = 0;
  int width = 0;
  int height = 0;
  int fps = 0;  // 0 when the device gives no usable frame interval
};

struct SignalFlags {
  bool signalOk = true;
  bool isAnalog = false;
};

struct CameraProbe {
  // False when the cameras cannot be enumerated; an empty list is no camera.
  std::function<bool(std::vector<CameraEntry>* cameras)> list;
  // False when the camera cannot be opened (it is left out of the list);
  // `complete` false when the capabilities could only be read in part.
  std::function<bool(const std::string& displayName, std::vector<CameraCapability>* caps, bool* complete)>
      capabilities;
  std::function<SignalFlags(const std::string& displayName)> signal;
};

// Frames per second of a frame interval of numerator/denominator seconds,
// truncated (1/30 gives 30, 333334/10000000 gives 29); 0 for a zero or
// negative part, never a division by zero.
int FpsOfInterval(uint32_t numerator, uint32_t denominator);

}  // namespace avcore
