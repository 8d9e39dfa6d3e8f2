// Records of the message model: module "EVMODLE", sub-type bit 47.
// Levels as xlog takes them: 0 debug, 1 message, 2 warning, 3 error.
//   EV_LOG(3, "EvModelCfg::parse", "fail to load %s", path);
#pragma once

#include <cstdint>

#include "log/log_sink.h"

namespace evmodel {
inline constexpr uint64_t kEvModelLogMask = 0x800000000000ull;
}

#define EV_LOG(level, function, ...) \
  xlog((level), ::evmodel::kEvModelLogMask, "EVMODLE", (function), __FILE__, __LINE__, __VA_ARGS__)
