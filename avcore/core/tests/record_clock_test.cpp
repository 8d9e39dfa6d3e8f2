// The shared record clock on a hand-stepped millisecond clock.
#include "avcore/core/record_clock.h"

#include <gtest/gtest.h>

#include <atomic>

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

TEST_F(RecordClockTest, StandHoldsTheClockAtTheLastBlockUntilTheNextReport) {
  clock_.MasterReport(1, 10000);
  clock_.Stand(2, 10010);  // not the master: ignored
  clock_.Stand(1, 10060);
  ms_ += 40;
  EXPECT_EQ(clock_.Now(), 10040);
  ms_ += 500;  // a pause: nothing more is heard
  EXPECT_EQ(clock_.Now(), 10060);
  // Playing again from where it stood is no discontinuity.
  EXPECT_EQ(clock_.MasterReport(1, 10060), RecordClock::Report::kFollowed);
  ms_ += 20;
  EXPECT_EQ(clock_.Now(), 10080);
}

TEST_F(RecordClockTest, LeavingMasterHandsOverWithoutLosingTime) {
  clock_.MasterReport(1, 10000);
  clock_.Stand(1, 10020);
  ms_ += 50;
  clock_.Leave(3);  // not the master: nothing changes
  EXPECT_EQ(clock_.Master(), 1);
  clock_.Leave(1);
  EXPECT_EQ(clock_.Master(), RecordClock::kNoMaster);
  EXPECT_EQ(clock_.Now(), 10020);
  ms_ += 30;
  EXPECT_EQ(clock_.Now(), 10050);  // runs on unheld
  EXPECT_TRUE(clock_.TakeMaster(2));
  EXPECT_EQ(clock_.MasterReport(2, 10052), RecordClock::Report::kFollowed);
}

}  // namespace
}  // namespace avcore
