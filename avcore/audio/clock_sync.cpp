/*
 * Decides how a block meets the shared record clock and feeds that clock from the sound handed
 * over. Before turns the clock's time into the time at which the next block would be heard and
 * lets Align compare the two; Played or Idle then closes the tick. Where a sum overflows or the
 * clock has no time yet, the block plays as it comes.
 */
#include "avcore/audio/clock_sync.h"

#include <optional>

#include "avcore/core/wrapping_time.h"
#include "avcore/tracelog/trace_log.h"
#include "base/gmhelper/gm_clock.h"
#include "base/gmhelper/log_rate_limit.h"

namespace avcore::audio {

AudioClockSync::Plan AudioClockSync::Before(int64_t blockTime, int64_t unplayedMs) {
  if (clock_.TakeMaster(source_)) return {};
  const int64_t now = clock_.Now();
  if (now == RecordClock::kUnset) return {};
  // A new block sounds after what the render still holds: at clock time 5000 with 60 ms unplayed,
  // a block of 5100 gets 40 ms of silence first, and one of 5050 is 10 ms late and is dropped.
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
  if (unplayedMs < 0 || unplayedMs > kLongestUnplayedMs) {
    static LogRateLimit limit(5, 10000);
    uint64_t suppressed = 0;
    if (limit.allow(GMMonotonicMs(), suppressed))
      LogWarrning("AudioClockSync[%d]: the sound device says %lld ms are not yet heard, no figure a device gives; "
                  "the clock runs on without it (%llu more not logged)",
                  source_, static_cast<long long>(unplayedMs), static_cast<unsigned long long>(suppressed));
    Idle();
    return;
  }
  // A block ending at 5020 with 60 ms unplayed gives 4960 as heard.
  if (const std::optional<int64_t> heard = CheckedSub(blockEnd, unplayedMs)) clock_.MasterReport(source_, *heard, unplayedMs);
}

void AudioClockSync::Idle() { clock_.Silent(source_); }

void AudioClockSync::Stop() { clock_.Leave(source_); }

}  // namespace avcore::audio
