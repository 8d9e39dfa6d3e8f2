// The update service's log lines: Log::write* with its own sub-type mask.
#pragma once

#include <cstdint>

#include "log/log_sink.h"

inline constexpr int64_t kUpdLogMask = 0x400000000000ll;
inline constexpr uint32_t kUpdLogCategory = 130;

#define UPD_LOG(level, ...) ::Log::level(kUpdLogMask, kUpdLogCategory, __VA_ARGS__)
