#include "platform/clock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <optional>
#include <string>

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

// The fault: the local clock added the zone's offset to the wall clock,
// so time points read hours apart from the same instant in another zone.
TEST(Clock, LocalTimeIsTheWallClocksInstantInEveryZone) {
  const char* previous = getenv("TZ");
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  for (const char* zone : {"UTC0", "CST-8", "EST5EDT,M3.2.0,M11.1.0", "NZST-12NZDT,M9.5.0,M4.1.0/3"}) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    const int64_t before = static_cast<int64_t>(plat::wall_clock_ms());
    const int64_t local = plat::local_time_ms();
    const int64_t after = static_cast<int64_t>(plat::wall_clock_ms());
    EXPECT_GE(local, before);
    EXPECT_LE(local, after);
  }
  if (saved) setenv("TZ", saved->c_str(), 1);
  else unsetenv("TZ");
  tzset();
}
