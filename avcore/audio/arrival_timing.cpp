/*
 * Derives arrival delay and smoothed jitter from packet time stamps and local arrival times,
 * measuring later packets against the first one and the one just before.
 */
#include "avcore/audio/arrival_timing.h"

#include <algorithm>

#include "avcore/core/wrapping_time.h"
#include "avcore/tracelog/trace_log.h"

namespace avcore::audio {

void ArrivalTiming::OnPacket(int64_t timestamp, int64_t nowMs) {
  if (!seen_first_) {
    seen_first_ = true;
    first_local_ = nowMs;
    first_timestamp_ = timestamp;
    offset_ = WrapDistance(timestamp, nowMs);
    arrival_delay_ = std::max(arrival_delay_.load(), offset_);
    LogMessage("Audio packet firt sys time : %lld", static_cast<long long>(nowMs));
  } else {
    const int64_t sinceFirst = WrapSub(nowMs, first_local_.load());
    const int64_t clockSinceFirst = WrapSub(timestamp, first_timestamp_.load());
    arrival_delay_ = WrapAdd(WrapSub(sinceFirst, clockSinceFirst), offset_);
    // prev_transit_ holds S' - T', the negated transit, so adding it subtracts the previous one.
    const int64_t d = Magnitude(WrapAdd(WrapSub(nowMs, timestamp), prev_transit_));
    const int64_t j = jitter_.load();
    // The step is taken in 32 bits, as the jitter has always been figured.
    jitter_ = WrapAdd(j, static_cast<int32_t>(WrapAdd(WrapSub(WrapMul(16, d), j), 8)) >> 4);
  }
  prev_transit_ = WrapSub(timestamp, nowMs);
}

}  // namespace avcore::audio
