// Log lines of the frame side in their receiver form: the receiver's ids
// and printed media type ahead of the quoted text. Private to the
// receivers; expects members meetid_, SpeakUser_, user_, resid_ and
// media_type_ in scope.
#pragma once

#include "recfeed/feed_log.h"

#define RECV_LOG_PREFIX "(meetid=%u,SpeakUser=%u,user=%u,resid=%u,%s)"

#define recv_log(level, fmt, ...)                                                           \
  feed_log((level), __func__, RECV_LOG_PREFIX "\"" fmt "\"", meetid_, SpeakUser_, user_, \
           resid_, ::recfeed::media_type_name(media_type_) __VA_OPT__(, ) __VA_ARGS__)
