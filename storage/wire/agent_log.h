// The storage agent's log lines: `xlog` of log_sink with the module
// "BLOCK_AGENT" and the sub-type mask 0x10000000000000; levels 0 debug,
// 1 message, 2 warning, 3 error. Thread-safe.
#pragma once

#include <cstdint>

#include "log/log_sink.h"

inline constexpr uint64_t kAgentLogMask = 0x10000000000000ull;

#define agent_log(level, function, ...) \
  xlog((level), kAgentLogMask, "BLOCK_AGENT", (function), __FILE__, __LINE__, __VA_ARGS__)
