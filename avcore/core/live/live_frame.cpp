/*
 * Brings frames and position marks from source streams to live streams, which are found by number
 * in the framework's registry. Each call locks the live stream there, calls it on the caller's own
 * thread and unlocks it again. The factory installed here lets the registry make such streams.
 */
#include "avcore/core/live/live_frame.h"

#include <memory>
#include <new>

#include "avcore/core/framework.h"
#include "avcore/core/live/live_stream.h"
#include "avcore/core/stream_manager.h"
#include "avcore/tracelog/trace_log.h"

namespace avcore {

namespace {

// Holds the live stream `liveID` of the framework's registry and calls
// `push` on it.
template <class Push>
void WithLiveStream(int liveID, const uint8_t* data, int length, Push&& push) {
  if (liveID < 601 || liveID > 700) {
    LogError("[AvCore] : OnLiveFrame streamID[%d] is invalid", liveID);
    return;
  }
  if (data == nullptr || length < 1) {
    LogError("[AvCore] : OnLiveFrame pFrame is NULL or frameLen[%d] is error", length);
    return;
  }
  StreamManager* registry = FrameworkRegistry();
  if (registry == nullptr) return;
  int code = 0;
  IIStream* stream = registry->LockStream(liveID, &code);
  if (stream != nullptr)
    if (LiveStream* live = stream->AsLiveStream()) push(live);
  // Runs also when LockStream gave null, so each LockStream here is paired with one UnlockStream.
  registry->UnlockStream(liveID);
}

}  // namespace

void OnLiveFrame(int liveID, const LiveSourceInfo* info, int source, int mediaType, const uint8_t* data,
                 int length) {
  WithLiveStream(liveID, data, length,
                 [&](LiveStream* live) { live->PushLiveFrame(info, source, mediaType, data, length); });
}

void OnLiveFrameEx(int liveID, const LiveSourceInfo* info, int source, int mediaType, const uint8_t* data,
                   int length, int64_t timestamp, int rotation) {
  WithLiveStream(liveID, data, length, [&](LiveStream* live) {
    // Other frames go on without the time stamp and rotation given here; PushLiveFrame finds a
    // time by itself.
    if (source == 4 && mediaType == 0)
      live->PushLiveVideoFrame(info, source, mediaType, data, length, timestamp, rotation);
    else
      live->PushLiveFrame(info, source, mediaType, data, length);
  });
}

void OnLivePositionBegins() {
  StreamManager* registry = FrameworkRegistry();
  if (registry == nullptr) return;
  for (int liveID : registry->StreamIds(LIVE)) {
    int code = 0;
    IIStream* stream = registry->LockStream(liveID, &code);
    // A stream may be gone between the listing and the lock; null skips it.
    if (stream != nullptr)
      if (LiveStream* live = stream->AsLiveStream()) live->PositionBegins();
    registry->UnlockStream(liveID);
  }
}

void InstallLiveStreamFactory(StreamManager* registry) {
  registry->SetStreamFactory(LIVE, [registry](const StreamCreateRequest&) -> std::unique_ptr<IIStream> {
    // With nothrow a failed allocation gives an empty pointer instead of an exception.
    return std::unique_ptr<IIStream>(new (std::nothrow) LiveStream(registry));
  });
}

}  // namespace avcore
