#include "avcore/audio/clock_sync.h"

#include <optional>

#include "avcore/core/wrapping_time.h"

namespace avcore::audio {

AudioClockSync::Plan AudioClockSync::Before(int64_t blockTime, int64_t unplayedMs) {
  if (clock_.TakeMaster(source_)) return {};
  const int64_t now = clock_.Now();
  if (now == RecordClock::kUnset) return {};
  const std::optional<int64_t> heard = CheckedAdd(now, unplayedMs);
  if (!heard) return {};
  return Align(blockTime, *heard, kToleranceMs);
}

AudioClockSync::Plan AudioClockSync::Align(int64_t blockTime, int64_t heard, int64_t toleranceMs) {
  // Block stamps come from packets: one that is no time near the clock's
  // plays as a new position.
  const std::optional<int64_t> early = CheckedSub(blockTime, heard);
  if (!early || *early > kNewPositionMs || *early < -kNewPositionMs) return {};
  if (*early > toleranceMs) return {Action::kSilenceFirst, *early};
  if (*early < -toleranceMs) return {Action::kDrop, 0};
  return {};
}

void AudioClockSync::Played(int64_t blockEnd, int64_t unplayedMs) {
  if (const std::optional<int64_t> heard = CheckedSub(blockEnd, unplayedMs)) clock_.MasterReport(source_, *heard);
}

void AudioClockSync::Idle() { clock_.Silent(source_); }

void AudioClockSync::Stop() { clock_.Leave(source_); }

}  // namespace avcore::audio
