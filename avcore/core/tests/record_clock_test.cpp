// The shared record clock on a hand-stepped millisecond clock.
#include "avcore/core/record_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <string>

#include "avcore/core/record_time.h"

namespace avcore {
namespace {

class RecordClockTest : public ::testing::Test {
 protected:
  std::atomic<int64_t> ms_{50000};
  RecordClock clock_{[this] { return ms_.load(); }};
};

TEST_F(RecordClockTest, FirstReporterIsMasterAndOthersCannotMoveTheClock) {
  EXPECT_EQ(clock_.Now(), RecordClock::kUnset);
  EXPECT_EQ(clock_.MasterReport(5, 10000), RecordClock::Report::kAnchored);
  EXPECT_EQ(clock_.Master(), 5);
  ms_ += 60;
  EXPECT_EQ(clock_.Now(), 10060);
  EXPECT_EQ(clock_.MasterReport(7, 20000), RecordClock::Report::kNotMaster);
  EXPECT_FALSE(clock_.TakeMaster(7));
  EXPECT_EQ(clock_.Now(), 10060);
}

// A stalled machine: without the master's word the clock runs on only a
// little, so the pictures do not rush ahead of the sound.
TEST_F(RecordClockTest, ClockRunsOnlyALittlePastTheMastersLastReport) {
  clock_.MasterReport(5, 10000);
  ms_ += 300;
  EXPECT_EQ(clock_.Now(), 10000 + RecordClock::kLongestRunMs);
  EXPECT_EQ(clock_.MasterReport(5, 10020), RecordClock::Report::kReanchored);
  EXPECT_EQ(clock_.Now(), 10020);
}

// A master whose device holds sound still to play: the clock runs on as far
// as that sounds (the mixing thread kept waiting while the device plays),
// never less than the plain run, and a later report without it runs the
// plain run only.
TEST_F(RecordClockTest, ClockRunsOnWhileTheMastersDeviceHoldsSound) {
  struct Case {
    int64_t held;
    int64_t runs;
  };
  int64_t heard = 10000;
  for (const Case c : {Case{160, 160}, Case{0, RecordClock::kLongestRunMs}, Case{30, RecordClock::kLongestRunMs},
                       Case{2000, 2000}, Case{-50, RecordClock::kLongestRunMs}}) {
    SCOPED_TRACE("held " + std::to_string(c.held));
    clock_.MasterReport(5, heard, c.held);
    ASSERT_EQ(clock_.Now(), heard);
    ms_ += c.runs - 10;
    EXPECT_EQ(clock_.Now(), heard + c.runs - 10);
    ms_ += 3000;
    EXPECT_EQ(clock_.Now(), heard + c.runs);
    heard += 5000;
  }
}

// The master's report against a clock that has run to 10100: small errors
// are taken a quarter at a time, larger ones (a stall, an underrun, a
// seek) re-anchor at once, in either direction.
TEST_F(RecordClockTest, SmallErrorsAreSmoothedDiscontinuitiesReanchor) {
  struct Case {
    const char* what;
    int64_t heard;
    RecordClock::Report report;
    int64_t now;
  } cases[] = {
      {"in step", 10100, RecordClock::Report::kFollowed, 10100},
      {"measuring noise ahead", 10108, RecordClock::Report::kFollowed, 10102},
      {"measuring noise behind", 10092, RecordClock::Report::kFollowed, 10098},
      {"largest smoothed error", 10130, RecordClock::Report::kFollowed, 10107},
      {"just beyond it", 10131, RecordClock::Report::kReanchored, 10131},
      {"a 300 ms stall", 9800, RecordClock::Report::kReanchored, 9800},
      {"a seek forward", 70000, RecordClock::Report::kReanchored, 70000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock_.Reset();
    ms_ = 50000;
    ASSERT_EQ(clock_.MasterReport(1, 10000), RecordClock::Report::kAnchored);
    ms_ += 50;
    clock_.MasterReport(1, 10050);
    ms_ += 50;
    // A reader that waits for another position counts the anchorings.
    const uint32_t anchorings = clock_.Read().anchorings;
    EXPECT_EQ(clock_.MasterReport(1, c.heard), c.report);
    EXPECT_EQ(clock_.Now(), c.now);
    const RecordClock::Reading reading = clock_.Read();
    EXPECT_EQ(reading.now, c.now);
    EXPECT_EQ(reading.master, 1);
    EXPECT_EQ(reading.anchorings - anchorings, c.report == RecordClock::Report::kReanchored ? 1u : 0u);
    ms_ += 40;
    EXPECT_EQ(clock_.Now(), c.now + 40);
  }
}

// A gap in the master's sound: the clock runs on from where it was held,
// without a jump, for as long as the gap lasts; the sound that returns
// pulls it to what is heard.
TEST_F(RecordClockTest, SilentMasterLetsTheClockRunOnUntilItsNextReport) {
  clock_.MasterReport(1, 10000);
  ms_ += 300;
  clock_.Silent(2);  // not the master: ignored
  EXPECT_EQ(clock_.Now(), 10000 + RecordClock::kLongestRunMs);
  clock_.Silent(1);
  EXPECT_EQ(clock_.Now(), 10000 + RecordClock::kLongestRunMs);
  ms_ += 3000;
  clock_.Silent(1);  // every tick of the gap says so again
  EXPECT_EQ(clock_.Now(), 13080);
  EXPECT_EQ(clock_.MasterReport(1, 13060), RecordClock::Report::kFollowed);
  EXPECT_EQ(clock_.Now(), 13075);
  ms_ += 300;  // held again by the master's reports
  EXPECT_EQ(clock_.Now(), 13075 + RecordClock::kLongestRunMs);
}

// A paused player holds the clock although its sound is silent, and the
// sound's last words while paused still count; playing again runs on from
// there.
TEST_F(RecordClockTest, HeldClockStandsThroughAPause) {
  clock_.MasterReport(1, 10000);
  ms_ += 20;
  clock_.Hold(true);
  clock_.Silent(1);
  ms_ += 2000;
  EXPECT_EQ(clock_.Now(), 10020);
  EXPECT_EQ(clock_.MasterReport(1, 10030), RecordClock::Report::kFollowed);  // the render's tail
  ms_ += 500;
  EXPECT_EQ(clock_.Now(), 10022);
  clock_.Hold(false);
  ms_ += 20;
  EXPECT_EQ(clock_.Now(), 10042);
}

// Record times beyond any recording's (a damaged or hostile stamp) never
// reach the clock, whatever it holds.
// Whoever waits for a held clock hears of every change that ends the
// wait, and of nothing while the clock runs (its readers wait for a due
// time then); an unwatched reader hears nothing more.
TEST_F(RecordClockTest, WatchersHearOfAHeldClocksChangesOnly) {
  int told = 0;
  const uint64_t token = clock_.Watch([&] { ++told; });
  struct Step {
    const char* what;
    std::function<void()> change;
    int told;  // calls so far
  } steps[] = {
      {"a report while running", [&] { clock_.MasterReport(5, 10000); }, 0},
      {"the hold", [&] { clock_.Hold(true); }, 0},
      {"a repeated hold", [&] { clock_.Hold(true); }, 0},
      {"a report while held", [&] { clock_.MasterReport(5, 12000); }, 1},
      {"another stream's report while held", [&] { clock_.MasterReport(7, 15000); }, 1},
      {"a reset while held", [&] { clock_.Reset(); }, 2},
      {"the let-go", [&] { clock_.Hold(false); }, 3},
      {"a reset while running", [&] { clock_.Reset(); }, 3},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(told, step.told) << step.what;
  }
  EXPECT_FALSE(clock_.Held());
  clock_.Hold(true);
  EXPECT_TRUE(clock_.Held());
  clock_.Unwatch(token);
  clock_.Hold(false);
  EXPECT_EQ(told, 3);
}

TEST_F(RecordClockTest, ReportsOutsideTheRecordTimeRangeAreRefused) {
  for (const int64_t heard : {INT64_MAX, INT64_MIN, kRecordTimeLimitMs + 1, -kRecordTimeLimitMs - 1}) {
    SCOPED_TRACE(heard);
    clock_.Reset();
    EXPECT_EQ(clock_.MasterReport(1, heard), RecordClock::Report::kOutOfRange);
    EXPECT_EQ(clock_.Now(), RecordClock::kUnset);
    EXPECT_EQ(clock_.MasterReport(1, kRecordTimeLimitMs), RecordClock::Report::kAnchored);
    EXPECT_EQ(clock_.MasterReport(1, heard), RecordClock::Report::kOutOfRange);
    ms_ += 20;
    EXPECT_EQ(clock_.Now(), kRecordTimeLimitMs + 20);
  }
}

TEST_F(RecordClockTest, LeavingMasterHandsOverWithoutLosingTime) {
  clock_.MasterReport(1, 10000);
  ms_ += 50;
  clock_.Leave(3);  // not the master: nothing changes
  EXPECT_EQ(clock_.Master(), 1);
  clock_.Leave(1);
  EXPECT_EQ(clock_.Master(), RecordClock::kNoMaster);
  EXPECT_EQ(clock_.Now(), 10050);
  ms_ += 300;
  EXPECT_EQ(clock_.Now(), 10350);  // runs on unheld
  EXPECT_TRUE(clock_.TakeMaster(2));
  EXPECT_EQ(clock_.MasterReport(2, 10352), RecordClock::Report::kFollowed);
}

}  // namespace
}  // namespace avcore
