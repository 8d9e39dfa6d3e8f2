#include "player/core/sender_clocks.h"

#include <algorithm>

#include "avcore/core/record_time.h"

int64_t SenderClocks::ToRecordTime(int32_t user, int64_t stamp, int64_t record_time) {
  if (!avcore::RecordTimeInRange(stamp) || !avcore::RecordTimeInRange(record_time)) return stamp;
  // Both within ±2^52: neither the difference nor the sums below overflow.
  const int64_t seen = record_time - stamp;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto [it, fresh] = distances_.try_emplace(user, Distance{seen, seen, record_time});
  Distance& d = it->second;
  if (!fresh) {
    const int64_t distance = std::min(d.current, d.previous);
    if (seen >= distance + kStepMs) {
      // The sender's clock went back, or it started again: start over.
      d = Distance{seen, seen, record_time};
    } else if (record_time - d.window_start >= kWindowMs || d.window_start - record_time >= kWindowMs) {
      // A new window (or a seek far back: the windows go on from there).
      d.previous = d.current;
      d.current = seen;
      d.window_start = record_time;
    } else {
      d.current = std::min(d.current, seen);
    }
  }
  return stamp + std::min(d.current, d.previous);
}

void SenderClocks::Forget(int32_t user) {
  std::lock_guard<std::mutex> lock(mutex_);
  distances_.erase(user);
}
