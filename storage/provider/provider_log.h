// The provider's log lines: `xlog` of log_sink with the module
// "NODE_PROVIDER" (the bootstrap code "LIBZKADDR") and the sub-type mask
// 0x100000000000000; levels 0 debug, 1 message, 2 warning, 3 error.
// Thread-safe.
#pragma once

#include <cstdint>

#include "log/log_sink.h"

inline constexpr uint64_t kProviderLogMask = 0x100000000000000ull;

#define provider_log(level, function, ...) \
  xlog((level), kProviderLogMask, "NODE_PROVIDER", (function), __FILE__, __LINE__, __VA_ARGS__)
