// The cluster access library's log lines: xlog of log_sink with the module
// "NODE_ACCESS" and sub-type mask 0x100000000000000; levels 0 debug,
// 1 message, 2 warning, 3 error. Thread-safe.
#pragma once

#include <cstdint>

#include "log/log_sink.h"

inline constexpr uint64_t kAccessLogMask = 0x100000000000000ull;

#define access_log(level, ...) \
  xlog((level), kAccessLogMask, "NODE_ACCESS", __func__, __FILE__, __LINE__, __VA_ARGS__)
