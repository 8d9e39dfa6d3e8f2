#include "platform/clock.h"

#include <ctime>

namespace plat {
namespace {

timespec read_clock(clockid_t id) {
  timespec now{};
  clock_gettime(id, &now);  // cannot fail for these clocks
  return now;
}

}  // namespace

uint64_t monotonic_ms() {
  timespec now = read_clock(CLOCK_MONOTONIC);
  return uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
}

uint64_t monotonic_us() {
  timespec now = read_clock(CLOCK_MONOTONIC);
  return uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
}

uint32_t tick_count() { return uint32_t(monotonic_ms()); }

uint64_t wall_clock_ms() {
  timespec now = read_clock(CLOCK_REALTIME);
  return uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
}

int64_t local_time_ms() {
  const timespec now = read_clock(CLOCK_REALTIME);
  // The local calendar time turned back into seconds since 1970 by the C
  // library, which undoes the zone and daylight saving it applied: the
  // result is the wall clock, not the wall clock shifted by the zone.
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  const time_t seconds = mktime(&local);
  return static_cast<int64_t>(seconds) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace plat
