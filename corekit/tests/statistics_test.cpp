/*
 * Tests windowed counters whose window is the turn interval times the number of periods. Values go
 * in through count_new_value between start and stop, and results change as the turns pass, so the
 * tests poll with wait_until instead of reading straight after a write. Each kind is followed from
 * its first values until the window has forgotten them, and what it reports when not started or
 * empty is checked too.
 */
#include "corekit/stat/statistics.h"

#include <gtest/gtest.h>

#include "corekit/tests/wait_until.h"

namespace {

constexpr uint32_t kInterval = 10;  // short turns keep the tests quick
// With kInterval this gives a window of 4 turns of 10 ms, about 40 ms.
constexpr uint32_t kPeriods = 4;

TEST(Statistics, NotStartedReportsZeroAndIgnoresValues) {
  TotalStat total;
  total.count_new_value(5);
  EXPECT_EQ(total.get_total(), 0u);
  uint32_t interval = 0, periods = 0;
  total.get_count_param(interval, periods);
  // 500 and 10 are the settings of a default-constructed counter.
  EXPECT_EQ(interval, 500u);
  EXPECT_EQ(periods, 10u);
  SpeedStat speed;
  RateStat rate;
  ExtremeValueStat extreme(true);
  EXPECT_EQ(speed.get_speed(), 0u);
  EXPECT_EQ(rate.get_rate(), 0.0);
  EXPECT_EQ(extreme.get_ev(), 0u);
}

TEST(Statistics, TotalCoversTheWindowThenForgets) {
  TotalStat total(kInterval, kPeriods);
  ASSERT_TRUE(total.start());
  ASSERT_TRUE(total.start());  // running already: kept
  total.count_new_value(7);
  total.count_new_value(0);
  total.count_new_value(14);
  // 7 + 0 + 14 = 21. The second start() must not have reset or doubled anything.
  EXPECT_TRUE(wait_until([&] { return total.get_total() == 21; }));
  EXPECT_TRUE(wait_until([&] { return total.get_total() == 0; }));
  total.stop();
  EXPECT_EQ(total.get_total(), 0u);
  total.count_new_value(3);  // after stop: nothing
  EXPECT_TRUE(total.start());
  total.stop();
}

TEST(Statistics, RateCountsZeroValues) {
  RateStat rate(kInterval, kPeriods);
  ASSERT_TRUE(rate.start());
  rate.count_new_value(2);
  rate.count_new_value(4);
  rate.count_new_value(0);
  // The zero counts as a sample: (2 + 4 + 0) / 3 = 2, whereas leaving it out would give 3.
  EXPECT_TRUE(wait_until([&] { return rate.get_rate() == 2.0; }));
  EXPECT_TRUE(wait_until([&] { return rate.get_rate() == 0.0; }));
  rate.stop();
}

TEST(Statistics, ExtremesOfTheWindow) {
  ExtremeValueStat maximum(true, kInterval, kPeriods);
  ExtremeValueStat minimum(false, kInterval, kPeriods);
  ASSERT_TRUE(maximum.start());
  ASSERT_TRUE(minimum.start());
  // With no values a minimum reports the largest uint64_t and a maximum reports 0. Waiting for it
  // before feeding values shows that the turns are running.
  EXPECT_TRUE(wait_until([&] { return minimum.get_ev() == ~uint64_t(0); }));  // empty window
  for (uint64_t v : {5u, 9u, 3u}) {
    maximum.count_new_value(v);
    minimum.count_new_value(v);
  }
  EXPECT_TRUE(wait_until([&] { return maximum.get_ev() == 9; }));
  EXPECT_TRUE(wait_until([&] { return minimum.get_ev() == 3; }));
  // The 9 has left the window, so the maximum falls back to its empty value.
  EXPECT_TRUE(wait_until([&] { return maximum.get_ev() == 0; }));
  maximum.stop();
  minimum.stop();
}

// Three units over a window of about 0.4 s is a few per second: dividing
// before multiplying would report 0.
TEST(Statistics, LowSpeedIsNotRoundedToZero) {
  SpeedStat speed(100, kPeriods);
  ASSERT_TRUE(speed.start());
  speed.count_new_value(3);
  EXPECT_TRUE(wait_until([&] { return speed.get_speed() > 0; }));
  // Three units within a single 100 ms turn would be 30 per second, the upper bound; over the full
  // 0.4 s they are 7.5.
  EXPECT_LE(speed.get_speed(), 3000u / 100u);
  speed.stop();
}

TEST(Statistics, CopyTakesTheSettingsNotTheRunningWindow) {
  TotalStat running(kInterval, kPeriods);
  ASSERT_TRUE(running.start());
  running.count_new_value(4);
  TotalStat copy = running;
  copy.count_new_value(100);  // not started
  EXPECT_EQ(copy.get_total(), 0u);
  uint32_t interval = 0, periods = 0;
  copy.get_count_param(interval, periods);
  EXPECT_EQ(interval, kInterval);
  EXPECT_EQ(periods, kPeriods);
  // The original keeps its own window: it reaches 4, untouched by the 100 given to the copy.
  EXPECT_TRUE(wait_until([&] { return running.get_total() == 4; }));
}

}  // namespace
