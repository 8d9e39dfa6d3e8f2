#include "plugin/winrender/timestamp_pacer.h"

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
    int64_t clock_delta = now_ms - base_clock_;
    int64_t stamp_delta = timestamp - base_timestamp_;
    if (clock_delta + kAheadLimitMs < stamp_delta) {
      rebase(timestamp, now_ms);
    } else if (clock_delta < stamp_delta) {
      if (now_ms - last_draw_clock_ < kNoRenderLimitMs) {
        wait_ms_ = stamp_delta - clock_delta;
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
