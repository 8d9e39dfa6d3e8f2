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
  // The local calendar time converted back to seconds since 1970 is the
  // instant it was made from, whatever the zone and daylight saving: the
  // wall clock itself. Read directly, so that no zone table is looked up
  // (the C library's conversions reload it under a lock of their own, on
  // every thread that reports a time point).
  const timespec now = read_clock(CLOCK_REALTIME);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace plat
