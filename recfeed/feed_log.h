// The feed's log lines: `xlog` of log_sink with the module "RecFeed" and the
// sub-type mask 0x10000000000000; levels 0 debug, 1 message, 2 warning,
// 3 error. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

#include "log/log_sink.h"

namespace recfeed {
inline constexpr uint64_t kFeedLogMask = 0x10000000000000ull;
inline constexpr int kLogDebug = 0;
inline constexpr int kLogMessage = 1;
inline constexpr int kLogWarning = 2;
inline constexpr int kLogError = 3;
// Error lines the feed wrote in this process (tests: a clean playback
// writes none).
inline std::atomic<uint64_t> g_error_lines{0};
}  // namespace recfeed

#define feed_log(level, function, ...)                                                        \
  (((level) >= ::recfeed::kLogError ? (void)::recfeed::g_error_lines.fetch_add(1) : (void)0), \
   xlog((level), ::recfeed::kFeedLogMask, "RecFeed", (function), __FILE__, __LINE__, __VA_ARGS__))
