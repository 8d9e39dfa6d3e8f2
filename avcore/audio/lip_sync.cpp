#include "avcore/audio/lip_sync.h"

#include "avcore/core/wrapping_time.h"
#include "avcore/tracelog/trace_log.h"

namespace avcore::audio {

void LipSync::Sample(int64_t diff, int64_t arrivalDelay, int64_t nowMs, int maxWaitMs) {
  if (diff < 0 || arrivalDelay < 0) return;
  if (window_start_ < 0) window_start_ = nowMs;
  // Both are at least 0, so their difference fits; the video's lag is
  // figured from recorded time stamps and may be huge, so the sum holds at
  // the top instead of wrapping to "early".
  accumulated_ = SaturatingAdd(accumulated_, diff - arrivalDelay);
  ++count_;
  if (WrapSub(nowMs, window_start_) < kWindowMs) return;
  int64_t average = accumulated_ / count_;
  window_start_ = nowMs;
  count_ = 0;
  accumulated_ = 0;
  if (average <= 0) {
    delay_ms_ = 0;
  } else {
    if (average > maxWaitMs)
      LogMessage("Audio wait video max time %dms, now video late audio %dms", maxWaitMs, static_cast<int>(average));
    delay_ms_ = static_cast<int>(average < maxWaitMs ? average : maxWaitMs);
  }
  LogMessage("Adjust audio delay : %d", delay_ms_);
}

}  // namespace avcore::audio
