// Reports one stage of a sent picture's road to the host's time-point
// callback (nothing without one): 2001 a picture handed to an encoder,
// 2002 an encoded unit back from it. `mark` tells the two-encoder streams'
// HD (1) from SD (2); 0 for a single encoder. Any thread.
#pragma once

#include <cstdint>

#include "avcore/core/media_clock.h"
#include "avcore/include/time_point.h"

namespace avcore {

inline void ReportSendTimePoint(TimePointCallback callback, int streamID, uint64_t timestamp, int stage, int mark) {
  if (callback == nullptr) return;
  TimePointInfo info{};
  info.streamID = streamID;
  info.frameTimestamp = static_cast<int64_t>(timestamp);
  info.perfCounterMs = GetPerfCounterMs();
  info.localTimeMs = GetLocalTimeMs();
  info.stage = stage;
  info.mark = mark;
  callback(&info);
}

}  // namespace avcore
