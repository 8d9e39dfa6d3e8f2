#include "platform/clock.h"

#include <gtest/gtest.h>

TEST(Clock, MonotonicClocksAgreeAndDoNotGoBack) {
  uint64_t ms = plat::monotonic_ms();
  uint64_t us = plat::monotonic_us();
  EXPECT_GE(us / 1000, ms);
  EXPECT_GE(plat::monotonic_ms(), ms);
  uint32_t ticks = plat::tick_count();
  EXPECT_LE(uint32_t(ticks - uint32_t(ms)), 1000u);
}

TEST(Clock, WallClockIsAfter2020) {
  EXPECT_GT(plat::wall_clock_ms(), 1577836800000ull);
}
