// Records of the legacy message model: sub-type mask 0x800000000000 and a
// category (the log's source id) per component. Private to the library.
//   LM_LOG(writeWarning, kLogUdp, "UDPIOProcess::Stop");
#pragma once

#include <cstdint>

#include "log/log_sink.h"

namespace legacymodel {

inline constexpr int64_t kLogMask = 0x800000000000ll;
inline constexpr uint32_t kLogManager = 101;
inline constexpr uint32_t kLogSession = 104;
inline constexpr uint32_t kLogPort = 106;
inline constexpr uint32_t kLogTcp = 110;
inline constexpr uint32_t kLogSender = 112;
inline constexpr uint32_t kLogUdp = 120;

}  // namespace legacymodel

#define LM_LOG(level, category, ...) ::Log::level(::legacymodel::kLogMask, (category), __VA_ARGS__)
