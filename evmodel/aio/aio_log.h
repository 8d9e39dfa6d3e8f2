// Records of the completion-port layer: module "AIO", sub-type bit 52.
// Levels as xlog takes them: 0 debug, 1 message, 2 warning, 3 error.
//   AIO_LOG(3, "aio::CompletionPort::bind", "The CPID %llu is repeated.", cpid);
#pragma once

#include <cstdint>

#include "log/log_sink.h"

namespace aio {
inline constexpr uint64_t kAioLogMask = 0x10000000000000ull;
}

#define AIO_LOG(level, function, ...) \
  xlog((level), ::aio::kAioLogMask, "AIO", (function), __FILE__, __LINE__, __VA_ARGS__)
