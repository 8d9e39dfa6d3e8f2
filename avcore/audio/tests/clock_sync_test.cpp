// How an audio receive stream keeps to the shared record clock: what it
// plays, holds or drops, and what the master tells the clock.
#include "avcore/audio/clock_sync.h"

#include <gtest/gtest.h>

#include <atomic>

namespace avcore::audio {
namespace {

using Action = AudioClockSync::Action;

class ClockSyncTest : public ::testing::Test {
 protected:
  std::atomic<int64_t> ms_{80000};
  RecordClock clock_{[this] { return ms_.load(); }};
  AudioClockSync master_{clock_, 301};
  AudioClockSync late_{clock_, 302};
};

TEST_F(ClockSyncTest, FirstStreamMastersAndReportsWhatIsHeard) {
  EXPECT_EQ(master_.Before(10000, 0).action, Action::kPlay);
  EXPECT_TRUE(master_.IsMaster());
  EXPECT_FALSE(late_.IsMaster());
  // The block ends at 10020 and the render still holds 120 ms: 9900 is
  // being heard.
  master_.Played(10020, 120);
  EXPECT_EQ(clock_.Now(), 9900);
  // Far behind what the clock expects (a stall): the clock follows the
  // sound instead of keeping its old offset.
  ms_ += 20;
  master_.Played(10040, 440);
  EXPECT_EQ(clock_.Now(), 9600);
}

// A stream set up later, its head block against a clock at 10000 with 60 ms
// in its render: the block is heard in step at record time 10060.
TEST_F(ClockSyncTest, LaterStreamHoldsEarlyBlocksAndDropsLateOnes) {
  master_.Before(9960, 0);
  master_.Played(10060, 60);
  ASSERT_EQ(clock_.Now(), 10000);
  struct Case {
    const char* what;
    int64_t blockTime;
    Action action;
    int64_t silenceMs;
  } cases[] = {
      {"in step", 10060, Action::kPlay, 0},
      {"early within tolerance", 10068, Action::kPlay, 0},
      {"late within tolerance", 10052, Action::kPlay, 0},
      {"early: silence of the lead first", 10310, Action::kSilenceFirst, 250},
      {"late: its time has been heard", 9810, Action::kDrop, 0},
      {"another position ahead", 11061, Action::kPlay, 0},
      {"another position behind", 9059, Action::kPlay, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AudioClockSync::Plan plan = late_.Before(c.blockTime, 60);
    EXPECT_EQ(plan.action, c.action);
    EXPECT_EQ(plan.silenceMs, c.silenceMs);
  }
  // Its own reports do not move the clock.
  late_.Played(10500, 0);
  EXPECT_EQ(clock_.Now(), 10000);
}

// A master with nothing to play (a gap in its sound) lets the clock run on
// from what was heard, unheld, so the pictures keep their time.
TEST_F(ClockSyncTest, IdleMasterLetsTheClockRunOnAndAStoppedOneHandsOver) {
  master_.Before(10000, 0);
  master_.Played(10020, 20);
  master_.Idle();
  ms_ += 300;
  EXPECT_EQ(clock_.Now(), 10300);
  late_.Idle();  // not the master: no effect
  master_.Stop();
  EXPECT_EQ(late_.Before(10020, 0).action, Action::kPlay);
  EXPECT_TRUE(late_.IsMaster());
}

}  // namespace
}  // namespace avcore::audio
