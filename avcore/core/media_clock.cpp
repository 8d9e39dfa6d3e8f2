#include "avcore/core/media_clock.h"

#include <ctime>

#include "platform/clock.h"

namespace avcore {

int64_t GetTimeOfDayMs() { return static_cast<int64_t>(plat::wall_clock_ms()); }

int64_t GetPerfCounterMs() { return static_cast<int64_t>(plat::monotonic_ms()); }

int64_t GetLocalTimeMs() {
  int64_t now = GetTimeOfDayMs();
  std::time_t seconds = static_cast<std::time_t>(now / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  return (static_cast<int64_t>(seconds) + local.tm_gmtoff) * 1000 + now % 1000;
}

}  // namespace avcore
