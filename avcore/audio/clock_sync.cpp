#include "avcore/audio/clock_sync.h"

namespace avcore::audio {

AudioClockSync::Plan AudioClockSync::Before(int64_t blockTime, int64_t unplayedMs) {
  if (clock_.TakeMaster(source_)) return {};
  const int64_t now = clock_.Now();
  if (now == RecordClock::kUnset) return {};
  // Widened: the render's figure is added to a clock near any 64-bit value.
  const __int128 heard = static_cast<__int128>(now) + unplayedMs;
  if (heard > INT64_MAX || heard < INT64_MIN) return {};
  return Align(blockTime, static_cast<int64_t>(heard), kToleranceMs);
}

AudioClockSync::Plan AudioClockSync::Align(int64_t blockTime, int64_t heard, int64_t toleranceMs) {
  // Widened: block time stamps come from packets and may be anything.
  const __int128 early = static_cast<__int128>(blockTime) - heard;
  if (early > kNewPositionMs || early < -kNewPositionMs) return {};
  if (early > toleranceMs) return {Action::kSilenceFirst, static_cast<int64_t>(early)};
  if (early < -toleranceMs) return {Action::kDrop, 0};
  return {};
}

void AudioClockSync::Played(int64_t blockEnd, int64_t unplayedMs) {
  lastEnd_ = blockEnd;
  clock_.MasterReport(source_, blockEnd - unplayedMs);
}

void AudioClockSync::Idle() {
  if (lastEnd_ != RecordClock::kUnset) clock_.Stand(source_, lastEnd_);
}

void AudioClockSync::Stop() {
  clock_.Leave(source_);
  lastEnd_ = RecordClock::kUnset;
}

}  // namespace avcore::audio
