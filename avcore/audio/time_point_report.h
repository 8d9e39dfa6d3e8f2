// Reports one stage of an audio block's road to the host's time-point
// callback (nothing without one). Stage 2200 carries the two counts and no
// performance-counter time.
#pragma once

#include <cstdint>

#include "avcore/core/media_clock.h"
#include "avcore/include/time_point.h"

namespace avcore::audio {

inline void ReportAudioTimePoint(TimePointCallback callback, int streamID, int64_t timestamp, int stage,
                                 int count1 = 0, int count2 = 0) {
  if (callback == nullptr) return;
  TimePointInfo info{};
  info.streamID = streamID;
  info.frameTimestamp = timestamp;
  if (stage != 2200) info.perfCounterMs = GetPerfCounterMs();
  info.localTimeMs = GetLocalTimeMs();
  info.count1 = count1;
  info.count2 = count2;
  info.stage = stage;
  callback(&info);
}

}  // namespace avcore::audio
