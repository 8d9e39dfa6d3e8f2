#include "avcore/audio/clock_sync.h"

namespace avcore::audio {

AudioClockSync::Plan AudioClockSync::Before(int64_t blockTime, int64_t unplayedMs) {
  if (clock_.TakeMaster(source_)) return {};
  const int64_t now = clock_.Now();
  if (now == RecordClock::kUnset) return {};
  // Widened: block time stamps come from packets and may be anything.
  const __int128 early = static_cast<__int128>(blockTime) - (static_cast<__int128>(now) + unplayedMs);
  if (early > kNewPositionMs || early < -kNewPositionMs) return {};
  if (early > kToleranceMs) return {Action::kSilenceFirst, static_cast<int64_t>(early)};
  if (early < -kToleranceMs) return {Action::kDrop, 0};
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
