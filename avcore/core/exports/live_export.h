// The export frame on the live block (601-700): the exports that control a
// live stream hold it through the registry and call one LiveStream
// operation. Thread-safe as export_frame.h.
#pragma once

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

// A layout export: -10001 (logged) for an identifier outside the live block,
// a null array, a negative count or more than kLiveMaxStreams entries; else
// each entry is logged through `log` and `op(live)` runs in the frame.
template <class Entry, class Log, class Op>
int LiveLayoutExport(const char* name, int streamID, const Entry* info, int streamnum, Log&& log, Op&& op) {
  if (StreamCodeOfId(streamID) != LIVE || info == nullptr || streamnum < 0 || streamnum > kLiveMaxStreams) {
    LogError("[AvCore] : %s streamID[%d] invalid or param is NULL, streamnum[%d]", name, streamID, streamnum);
    return kBadArgument;
  }
  for (int k = 0; k < streamnum; ++k) log(info[k]);
  return LiveExport(name, streamID, op);
}

}  // namespace avcore
