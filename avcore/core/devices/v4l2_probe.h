// The camera probe over V4L2: every /dev/video* node that captures video is
// a camera; its device path is its display name and the driver's card name
// its friendly name. Capabilities are the pixel formats with their discrete
// frame sizes and intervals (a stepwise range counts as its largest size).
// Analogue inputs (those with a video standard) report the horizontal-lock
// status of the current input.
#pragma once

#include "avcore/core/devices/camera_probe.h"

namespace avcore {

CameraProbe V4l2CameraProbe();

}  // namespace avcore
