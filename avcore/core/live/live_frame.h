// The entry through which a source stream hands one frame to a live stream
// (identifiers 601-700), and the factory that makes live streams.
//
// Thread-safety: OnLiveFrame and OnLiveFrameEx run on the source's own
// thread (decode, capture or mixer threads), which must not hold a registry
// lock; the live stream is held through the registry for the call.
#pragma once

#include <cstdint>

#include "avcore/include/live_params.h"

namespace avcore {

class StreamManager;

// Source 0, 4 or 10; media type 0 video, 2 audio. A frame for an identifier
// outside 601-700, without data or with a length below 1 is logged and
// dropped; so is one for a live stream that does not exist.
void OnLiveFrame(int liveID, const LiveSourceInfo* info, int source, int mediaType, const uint8_t* data,
                 int length);
// The same with the picture's time stamp and rotation (degrees): source 4
// video goes through the live stream's PushLiveVideoFrame.
void OnLiveFrameEx(int liveID, const LiveSourceInfo* info, int source, int mediaType, const uint8_t* data,
                   int length, int64_t timestamp, int rotation);

// A new position begins: every live stream's recorder is told, on the
// calling thread (the sound mixer's, in order with the frames it hands
// over). The same locking rules as OnLiveFrame.
void OnLivePositionBegins();

// Installs the live stream class as the factory of code LIVE in `registry`.
void InstallLiveStreamFactory(StreamManager* registry);

}  // namespace avcore
