// Every computation of the playback clock with stamps from packets, fed
// the ends of the 64-bit range: each gives a defined answer (the
// undefined-behaviour build stops at any signed overflow) and no stamp
// beyond the record time range moves the clock.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <utility>

#include "avcore/audio/clock_sync.h"
#include "avcore/core/record_clock.h"
#include "avcore/core/record_time.h"
#include "avcore/core/wrapping_time.h"
#include "avcore/video/audio_clock_pacer.h"

namespace avcore {
namespace {

using audio::AudioClockSync;

constexpr int64_t kMax = INT64_MAX;
constexpr int64_t kMin = INT64_MIN;
constexpr int64_t kLimit = kRecordTimeLimitMs;

TEST(StampArithmetic, ChecksTheRangeAtItsEnds) {
  EXPECT_EQ(CheckedAdd(kMax, 1), std::nullopt);
  EXPECT_EQ(CheckedAdd(kMin, -1), std::nullopt);
  // The two ends cancel to -1, so extreme operands alone are no reason to refuse a sum.
  EXPECT_EQ(CheckedAdd(kMax, kMin), -1);
  EXPECT_EQ(CheckedSub(kMin, 1), std::nullopt);
  // Negating the minimum needs one more than the maximum. Starting from -1 instead, as below,
  // lands exactly on the maximum.
  EXPECT_EQ(CheckedSub(0, kMin), std::nullopt);
  EXPECT_EQ(CheckedSub(-1, kMin), kMax);
  // The limit itself is still in range on both sides; one step beyond is not.
  EXPECT_TRUE(RecordTimeInRange(kLimit) && RecordTimeInRange(-kLimit));
  EXPECT_FALSE(RecordTimeInRange(kLimit + 1) || RecordTimeInRange(-kLimit - 1));
}

TEST(StampArithmetic, ExtremeStampsOnEveryClockPath) {
  // Time stands still at 1000 for the whole test, so the clock moves only through reports.
  // Declared before the clock, whose time source refers to it.
  std::atomic<int64_t> ms{1000};
  RecordClock clock([&ms] { return ms.load(); });
  // Each case starts from a clock reset and anchored at `anchor` (kUnset:
  // not anchored), runs one path and checks what it did.
  struct Case {
    const char* path;
    int64_t anchor;
    std::function<void(RecordClock&)> run;
  };
  const Case cases[] = {
      {"a sound block far from the clock plays as a new position", 0,
       [](RecordClock&) {
         // None of these differences fits in 64 bits. The last pair misses by just one: the
         // maximum minus -1.
         for (const auto& [block, heard] : {std::pair{kMax, kMin}, std::pair{kMin, kMax}, std::pair{kMax, -1L}}) {
           EXPECT_EQ(AudioClockSync::Align(block, heard, 8).action, AudioClockSync::Action::kPlay);
         }
       }},
      {"a follower's render figure added to a clock at the range's end", kLimit,
       [](RecordClock& c) {
         // Both share the clock under different identifiers. Number 1 is the one that anchored it
         // in the loop below, so number 2 is the follower.
         AudioClockSync master(c, 1), follower(c, 2);
         master.Before(kLimit, 0);
         EXPECT_EQ(follower.Before(kMin, kMax).action, AudioClockSync::Action::kPlay);
         EXPECT_EQ(follower.Before(kMax, kMax).action, AudioClockSync::Action::kPlay);
         // With only 5 held the render figure is harmless; here it is the distance from the
         // minimum stamp to a positive clock that does not fit.
         EXPECT_EQ(follower.Before(kMin, 5).action, AudioClockSync::Action::kPlay);
       }},
      {"a block end less what the render holds: no report when it overflows", RecordClock::kUnset,
       [](RecordClock& c) {
         AudioClockSync master(c, 1);
         // The minimum less the maximum overflows. The next two subtract nothing and fit, but
         // their stamps lie outside the record time range, so the clock stays unset too.
         master.Played(kMin, kMax);
         master.Played(kMax, 0);
         master.Played(kMin + 5, 0);
         EXPECT_EQ(c.Now(), RecordClock::kUnset);
       }},
      {"the master's report against a clock at the other end", -kLimit,
       [](RecordClock& c) {
         // A jump across the whole permitted range is still accepted, as both ends are valid. The
         // out-of-range report after it must leave the clock at this value.
         EXPECT_EQ(c.MasterReport(1, kLimit), RecordClock::Report::kReanchored);
         EXPECT_EQ(c.MasterReport(1, kMin), RecordClock::Report::kOutOfRange);
         EXPECT_EQ(c.Now(), kLimit);
       }},
      {"the picture pacer's steps between stamps", RecordClock::kUnset,
       [](RecordClock&) {
         EXPECT_TRUE(AudioClockPacer::NewPosition(kMin, kMax));
         EXPECT_TRUE(AudioClockPacer::NewPosition(kMax, kMin));
         // The pacer gets a pointer to this value, so the later assignment changes the audio time
         // it compares with.
         std::atomic<int64_t> audio{kMin + 1};
         AudioClockPacer pacer(&audio);
         AudioClockPacer::Settings settings;
         settings.isPlayer = true;
         settings.rightMarginMs = kMax;
         EXPECT_EQ(pacer.Examine(kMax, 0, settings), AudioClockPacer::Decision::kGo);
         // Makes the maximum the last taken stamp, so examining the minimum next steps across the
         // full range.
         pacer.FrameTaken(kMax);
         audio = kMax;
         settings.rightMarginMs = 0;
         EXPECT_EQ(pacer.Examine(kMin, 1, settings), AudioClockPacer::Decision::kGo);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    clock.Reset();
    if (c.anchor != RecordClock::kUnset) {
      // Expecting a first anchor rather than a re-anchoring also shows that the reset forgot the
      // previous case.
      ASSERT_EQ(clock.MasterReport(1, c.anchor), RecordClock::Report::kAnchored);
    }
    c.run(clock);
  }
}

}  // namespace
}  // namespace avcore
