// The feed's log lines: `xlog` of log_sink with the module "RecFeed" and the
// sub-type mask 0x10000000000000; levels 0 debug, 1 message, 2 warning,
// 3 error. Thread-safe.
#pragma once

#include <cstdint>

#include "log/log_sink.h"

namespace recfeed {
inline constexpr uint64_t kFeedLogMask = 0x10000000000000ull;
inline constexpr int kLogDebug = 0;
inline constexpr int kLogMessage = 1;
inline constexpr int kLogWarning = 2;
inline constexpr int kLogError = 3;
}  // namespace recfeed

#define feed_log(level, function, ...) \
  xlog((level), ::recfeed::kFeedLogMask, "RecFeed", (function), __FILE__, __LINE__, __VA_ARGS__)
