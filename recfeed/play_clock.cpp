#include "recfeed/play_clock.h"

#include <utility>

namespace recfeed {

PlayClock::PlayClock(const MsTicks& ticks, Sleep sleep) : ticks_(ticks), sleep_(std::move(sleep)) {}

void PlayClock::play_time_control(uint64_t t, const std::atomic<bool>& running) {
  if (reanchor_.exchange(false, std::memory_order_acq_rel)) {
    anchor_record_ = t;
    anchor_tick_ = ticks_.now();
    return;
  }
  if (t < anchor_record_) return;
  const uint64_t ahead = t - anchor_record_;
  while (running.load(std::memory_order_acquire)) {
    const int32_t elapsed_signed = tick_diff(ticks_.now(), anchor_tick_);
    const uint64_t elapsed = elapsed_signed < 0 ? 0 : static_cast<uint64_t>(elapsed_signed);
    if (elapsed >= ahead) return;
    if (ahead >= elapsed + kSkipAhead) {
      anchor_record_ = t;
      anchor_tick_ = ticks_.now();
      return;
    }
    sleep_(1);
  }
}

}  // namespace recfeed
