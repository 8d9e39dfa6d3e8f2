// The storage agent's log lines: module "BLOCK_AGENT", sub-type mask
// 0x10000000000000, levels 0 debug, 1 message, 2 warning, 3 error.
//
// The logging library (`xlog` of `log_sink`) is not part of this build yet;
// until it is, lines go to standard error in the same shape, and this is the
// one place that changes to call `xlog`. Thread-safe.
#pragma once

#include <cstdint>

inline constexpr uint64_t kAgentLogMask = 0x10000000000000ull;

void agent_log(int level, const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));
