// The range a record time (a stamp of sound or picture, or the shared clock
// built on them) may take in playback. A recording's stamps are
// milliseconds of its own time; a value beyond ±2^52 ms (over 140 000
// years) can only come from a damaged or hostile packet. Keeping every
// stamp that reaches the clock inside this range leaves room for any sum
// of durations the streams add to it; what still overflows is caught by
// CheckedAdd/CheckedSub (wrapping_time.h).
#pragma once

#include <cstdint>

#include "avcore/core/wrapping_time.h"

namespace avcore {

inline constexpr int64_t kRecordTimeLimitMs = int64_t{1} << 52;

constexpr bool RecordTimeInRange(int64_t t) { return t >= -kRecordTimeLimitMs && t <= kRecordTimeLimitMs; }

// True when `stamp` may be played; otherwise logs (at most a few lines a
// ten seconds for all streams together) that `who`'s packet with that stamp
// was dropped, and answers false. Thread-safe.
bool AcceptRecordTime(int64_t stamp, const char* who);

}  // namespace avcore
