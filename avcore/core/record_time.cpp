/*
 * Passes a stamp in range at once and silently; refuses any other, logging it only when a rate
 * limiter shared by all callers agrees.
 */
#include "avcore/core/record_time.h"

#include "avcore/tracelog/trace_log.h"
#include "base/gmhelper/gm_clock.h"
#include "base/gmhelper/log_rate_limit.h"

namespace avcore {

bool AcceptRecordTime(int64_t stamp, const char* who) {
  if (RecordTimeInRange(stamp)) return true;
  static LogRateLimit limit(5, 10000);
  // allow() fills in how many refusals went unlogged.
  uint64_t suppressed = 0;
  if (limit.allow(GMMonotonicMs(), suppressed))
    LogError("%s: a packet stamped %lld ms lies outside any recording's time and is dropped (%llu more not logged)",
             who, static_cast<long long>(stamp), static_cast<unsigned long long>(suppressed));
  return false;
}

}  // namespace avcore
