// Pacing by the pictures' own timestamps, stepped on a fake clock.
#include <gtest/gtest.h>

#include <climits>
#include <utility>

#include "plugin/winrender/timestamp_pacer.h"

namespace winrender {
namespace {

using Verdict = TimestampPacer::Verdict;

// Feeds pictures in order: each is looked at again, one millisecond later,
// until it is drawn. Gives the clock at which each was drawn.
std::vector<int64_t> draw_times(TimestampPacer& pacer, int64_t& clock,
                                const std::vector<int64_t>& stamps) {
  std::vector<int64_t> drawn;
  for (int64_t stamp : stamps) {
    for (;;) {
      Verdict verdict = pacer.decide(stamp, clock);
      if (verdict == Verdict::draw) break;
      if (verdict == Verdict::wait) clock += 1;
    }
    drawn.push_back(clock);
  }
  return drawn;
}

TEST(TimestampPacer, PicturesAt40msStepsAreDrawnAtTheirDueTimes) {
  TimestampPacer pacer;
  int64_t clock = 5000;
  auto drawn = draw_times(pacer, clock, {100, 140, 180, 220});
  EXPECT_EQ(drawn, (std::vector<int64_t>{5000, 5040, 5080, 5120}));
}

// Stamps come with the pictures: a step between them that no int64 holds
// starts a new base and the picture is drawn, in either direction.
TEST(TimestampPacer, StampsAtTheEndsOfTheRangeStartANewBase) {
  for (const auto& [first, second] : {std::pair{INT64_MIN, INT64_MAX}, std::pair{INT64_MAX, INT64_MIN}}) {
    TimestampPacer pacer;
    ASSERT_EQ(pacer.decide(first, 1000), Verdict::draw);
    EXPECT_EQ(pacer.decide(second, 1001), Verdict::draw);
    if (second == INT64_MIN) {
      ASSERT_EQ(pacer.decide(second + 40, 1002), Verdict::wait) << "paced from the new base";
      EXPECT_EQ(pacer.wait_ms(), 39);
    }
  }
}

TEST(TimestampPacer, WaitTellsHowLongUntilTheHeadIsDue) {
  TimestampPacer pacer;
  ASSERT_EQ(pacer.decide(0, 1000), Verdict::draw);
  ASSERT_EQ(pacer.decide(40, 1010), Verdict::wait);
  EXPECT_EQ(pacer.wait_ms(), 30);
  EXPECT_EQ(pacer.decide(40, 1040), Verdict::draw);
}

TEST(TimestampPacer, LatePicturesAreDrawnAtOnceAndBackwardJumpsAreLate) {
  TimestampPacer pacer;
  ASSERT_EQ(pacer.decide(1000, 0), Verdict::draw);
  EXPECT_EQ(pacer.decide(1040, 200), Verdict::draw);  // 160 ms late
  EXPECT_EQ(pacer.decide(500, 201), Verdict::draw);   // jumped back
  EXPECT_EQ(pacer.decide(540, 202), Verdict::draw);
}

TEST(TimestampPacer, AJumpAheadOfMoreThanASecondRebases) {
  TimestampPacer pacer;
  int64_t clock = 0;
  draw_times(pacer, clock, {0, 40});
  ASSERT_EQ(clock, 40);
  clock = 41;
  // 1500 ms ahead of the paced clock: drawn at once and the new base.
  EXPECT_EQ(pacer.decide(40 + 1 + 1500, clock), Verdict::draw);
  auto drawn = draw_times(pacer, clock, {1541 + 40});
  EXPECT_EQ(drawn.back(), 41 + 40);
}

TEST(TimestampPacer, AJumpAheadWithinASecondRestartsAfterHalfASecondWithoutADraw) {
  TimestampPacer pacer;
  ASSERT_EQ(pacer.decide(0, 0), Verdict::draw);
  // 900 ms ahead: waits...
  EXPECT_EQ(pacer.decide(900, 1), Verdict::wait);
  EXPECT_EQ(pacer.decide(900, 499), Verdict::wait);
  // ...until 500 ms passed since the last draw: "Long time no render".
  EXPECT_EQ(pacer.decide(900, 500), Verdict::restart);
  EXPECT_EQ(pacer.decide(900, 500), Verdict::draw);
  // Pacing goes on from the new base.
  EXPECT_EQ(pacer.decide(940, 520), Verdict::wait);
  EXPECT_EQ(pacer.decide(940, 540), Verdict::draw);
}

TEST(TimestampPacer, ResetMakesTheNextPictureTheBase) {
  TimestampPacer pacer;
  ASSERT_EQ(pacer.decide(0, 0), Verdict::draw);
  pacer.reset();
  EXPECT_EQ(pacer.decide(800, 10), Verdict::draw);
  EXPECT_EQ(pacer.decide(840, 20), Verdict::wait);
}

}  // namespace
}  // namespace winrender
