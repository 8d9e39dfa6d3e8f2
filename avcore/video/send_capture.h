// New capture parameters (SetVideoCaptureParam) for a running send stream:
// the one road all send streams take from the old capture to the new one.
// The steps that differ are the stream's own (CaptureRenewal).
//
// Called on the stream's control thread under its control lock.
#pragma once

#include <functional>

#include "avcore/include/zr_media_capture.h"

namespace avcore {

struct CaptureRenewal {
  const char* tag;                // the stream's name in the log
  std::function<void()> destroy;  // ends the stream's capture (may be none)
  // Lets the encoders follow the new size and rate: 0 or a code.
  std::function<int()> adjust;
  // Makes the new capture into *capture: 0 or the code the caller gets.
  std::function<int()> make;
};

// Stops and ends *capture (when there is one), then adjust, make and the
// new capture's Start. 0; or Stop's code (the old capture kept, nothing
// else done), adjust's or make's code (no capture then), or Start's (the
// new capture kept, not started). Failures of Stop and Start are logged
// here; adjust and make log their own.
int RenewCapture(IZRMediaCapture* const* capture, const CaptureRenewal& steps);

}  // namespace avcore
