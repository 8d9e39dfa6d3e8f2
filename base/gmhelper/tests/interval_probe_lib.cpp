// A shared library with its own copy of the base helpers, as every library
// of ours has: the interval test reads an interval through it.
#include <cstdint>

#include "base/gmhelper/gm_interval.h"

extern "C" __attribute__((visibility("default"))) uint32_t interval_probe_five_seconds() {
  static constexpr GMInterval kFiveSeconds{"test.five_seconds", 5000};
  return kFiveSeconds.ms();
}
