#include "plugin/screengrab/grab_clock.h"

#include <ctime>

#include "platform/clock.h"

namespace screengrab {

int64_t GetPerfCounterMs() { return static_cast<int64_t>(plat::monotonic_ms()); }

int64_t GetLocalTimeMs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  return (static_cast<int64_t>(now.tv_sec) + local.tm_gmtoff) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace screengrab
