// The camera tests: a capture from the capture factory shows its pictures
// in a window through a video render from the render factory, and hands
// each picture to the host's callback. The Ex kind also covers a rectangle
// of what the window shows with a mosaic. One test of each kind at a time;
// both kinds start and stop under one mutex.
//
// Pictures arrive on the capture plug-in's thread; the render and the
// region stay fixed while the capture runs, and the capture is stopped and
// destroyed before the render.
#pragma once

#include "avcore/include/avcore_devices.h"

namespace avcore {

enum class VideoTestKind { kPlain, kMosaic };

// Codes and arguments as StartVideoCaptureTest(Ex) (avcore_devices.h).
// `region` is read for the mosaic kind only (null is refused there).
int StartVideoTest(VideoTestKind kind, int width, int height, int fps, int colorSpace, const char* deviceName,
                   ZRWindowHandle window, VideoTestFrameCallback callback, const MosaicRegion* region);
// Stops and deletes the running test of the kind, if any; 0.
int StopVideoTest(VideoTestKind kind);

}  // namespace avcore
