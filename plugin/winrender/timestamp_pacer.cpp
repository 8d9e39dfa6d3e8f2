/*
 * Compares how far the clock and the timestamps have moved since one shared base. After a restart
 * verdict the caller asks again, and that call draws, because reset() cleared the last draw.
 */
#include "plugin/winrender/timestamp_pacer.h"

#include <optional>

#include "avcore/core/wrapping_time.h"

namespace winrender {

void TimestampPacer::reset() {
  last_drawn_timestamp_ = base_timestamp_ = base_clock_ = last_draw_clock_ = -1;
}

void TimestampPacer::rebase(int64_t timestamp, int64_t now_ms) {
  base_clock_ = now_ms;
  base_timestamp_ = timestamp;
}

TimestampPacer::Verdict TimestampPacer::decide(int64_t timestamp, int64_t now_ms) {
  if (last_drawn_timestamp_ == -1) {
    rebase(timestamp, now_ms);
  } else {
    const int64_t clock_delta = now_ms - base_clock_;
    // Stamps come with the pictures: a distance no int64 holds starts a
    // new base like any far jump.
    const std::optional<int64_t> stamp_delta = avcore::CheckedSub(timestamp, base_timestamp_);
    // With the base at timestamp 1000 and clock 0, at clock 10 a picture stamped 1040 waits 30 ms,
    // while one stamped 2011 is 1001 ms ahead and starts a new base.
    if (!stamp_delta || clock_delta + kAheadLimitMs < *stamp_delta) {
      rebase(timestamp, now_ms);
    } else if (clock_delta < *stamp_delta) {
      if (now_ms - last_draw_clock_ < kNoRenderLimitMs) {
        wait_ms_ = *stamp_delta - clock_delta;
        return Verdict::wait;
      }
      reset();
      return Verdict::restart;
    }
  }
  last_drawn_timestamp_ = timestamp;
  last_draw_clock_ = now_ms;
  return Verdict::draw;
}

}  // namespace winrender
