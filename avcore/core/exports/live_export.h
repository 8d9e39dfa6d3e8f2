// The export frame on the live block (601-700): the exports that control a
// live stream hold it through the registry and call one LiveStream
// operation. Thread-safe as export_frame.h.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "avcore/core/exports/export_frame.h"
#include "avcore/core/live/live_stream.h"
#include "avcore/include/live_params.h"

namespace avcore {

// The frame of export_frame.h around `op(live)` for an identifier the caller
// has checked to be in the live block.
template <class Op>
int LiveExport(const char* name, int id, Op&& op) {
  return DispatchToStream(ExportFrame{name}, id, [&](IIStream* s) {
    LiveStream* live = s->AsLiveStream();
    return live != nullptr ? op(live) : IIStream::kNoSuchOperation;
  });
}

// Which sources a layout export lets go of before it runs.
enum class LeavingSources { kNone, kVideo, kAudio };

// A layout export: -10001 (logged) for an identifier outside the live block,
// a null array, a negative count or more than kLiveMaxStreams entries; else
// each entry is logged through `log`, the sources of the last layout of
// the `leaving` kind are let go of with the live stream no longer held
// (LiveStream::TakeSources) and `op(live)` runs in the frame; from before
// the sources are taken until `op` is done, no other layout export of the
// same stream runs (LiveStream::layout_update_mutex).
template <class Entry, class Log, class Op>
int LiveLayoutExport(const char* name, int streamID, const Entry* info, int streamnum, Log&& log, Op&& op,
                     LeavingSources leaving = LeavingSources::kNone) {
  if (StreamCodeOfId(streamID) != LIVE || info == nullptr || streamnum < 0 || streamnum > kLiveMaxStreams) {
    LogError("[AvCore] : %s streamID[%d] invalid or param is NULL, streamnum[%d]", name, streamID, streamnum);
    return kBadArgument;
  }
  for (int k = 0; k < streamnum; ++k) log(info[k]);
  if (leaving != LeavingSources::kNone) {
    std::shared_ptr<std::mutex> serial;
    QuietDispatch(streamID, 0, [&](IIStream* s) {
      if (LiveStream* live = s->AsLiveStream()) serial = live->layout_update_mutex();
      return 0;
    });
    // Taken with the stream not held: an update that holds it may wait for
    // the hold behind a live stream being made or deleted.
    std::unique_lock<std::mutex> oneAtATime;
    if (serial) oneAtATime = std::unique_lock<std::mutex>(*serial);
    std::vector<int> ids;
    QuietDispatch(streamID, 0, [&](IIStream* s) {
      if (LiveStream* live = s->AsLiveStream()) ids = live->TakeSources(leaving == LeavingSources::kVideo);
      return 0;
    });
    if (StreamManager* registry = FrameworkRegistry(); registry != nullptr && !ids.empty())
      LiveStream::DetachFrom(registry, streamID, ids);
    return LiveExport(name, streamID, op);
  }
  return LiveExport(name, streamID, op);
}

}  // namespace avcore
