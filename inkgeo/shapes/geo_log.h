// How the annotation library writes its log lines: through log_sink's Log,
// always with the library's sub-type mask and code, so that one filter
// entry admits or drops every annotation line. The texts begin with "[GEO]"
// (the callers write it). Callable from any thread; nothing is reported back.
#pragma once

#include <cstdint>

#include "log/log_sink.h"

namespace inkgeo {

constexpr int64_t kGeoLogSubType = 0x2000000;
constexpr uint32_t kGeoLogCode = 2001;

}  // namespace inkgeo

#define GEO_LOG_DEBUG(...) Log::writeDebug(::inkgeo::kGeoLogSubType, ::inkgeo::kGeoLogCode, __VA_ARGS__)
#define GEO_LOG_MESSAGE(...) Log::writeMessage(::inkgeo::kGeoLogSubType, ::inkgeo::kGeoLogCode, __VA_ARGS__)
#define GEO_LOG_WARNING(...) Log::writeWarning(::inkgeo::kGeoLogSubType, ::inkgeo::kGeoLogCode, __VA_ARGS__)
#define GEO_LOG_ERROR(...) Log::writeError(::inkgeo::kGeoLogSubType, ::inkgeo::kGeoLogCode, __VA_ARGS__)
