/*
 * Holds a record back until it is due and reports play progress. The push thread calls
 * playtime_notify first and lets play_time_control wait only for records found in order. The two
 * share no state: the clock weighs ticks against record time, the notice counts record time alone.
 */
#include "recfeed/play_clock.h"

#include <utility>

#include "recfeed/feed_log.h"

namespace recfeed {

PlayClock::PlayClock(const MsTicks& ticks, Sleep sleep) : ticks_(ticks), sleep_(std::move(sleep)) {}

bool PlayClock::play_time_control(uint64_t t, const std::atomic<bool>& running,
                                  const std::function<void()>& before_wait, const std::function<bool()>& cut) {
  // The exchange consumes the request in one step, so a reanchor() arriving later still reaches
  // the next record.
  if (reanchor_.exchange(false, std::memory_order_acq_rel)) {
    anchor_record_ = t;
    anchor_tick_ = ticks_.now();
    return true;
  }
  if (t < anchor_record_) return true;
  const uint64_t ahead = t - anchor_record_;
  bool waited = false;
  while (running.load(std::memory_order_acquire)) {
    const int32_t elapsed_signed = tick_diff(ticks_.now(), anchor_tick_);
    const uint64_t elapsed = elapsed_signed < 0 ? 0 : static_cast<uint64_t>(elapsed_signed);
    if (elapsed >= ahead) return true;
    // A record 700 ms past the anchor re-anchors at 150 ms elapsed (700 >= 650) but waits at 250.
    if (ahead >= elapsed + kSkipAhead) {
      anchor_record_ = t;
      anchor_tick_ = ticks_.now();
      return true;
    }
    if (cut && cut()) return false;
    if (!waited && before_wait) before_wait();
    waited = true;
    sleep_(1);
  }
  return false;
}

void PlayClock::wait_past(uint32_t tick, const std::atomic<bool>& running) {
  while (running.load(std::memory_order_acquire) && tick_diff(ticks_.now(), tick) <= 0) sleep_(1);
}

bool PlayTimeNotice::playtime_notify(uint64_t t, uint64_t begin, uint64_t end) {
  const uint64_t total = end >= begin ? end - begin : 0;
  const uint64_t play_time = t >= begin ? t - begin : 0;
  if (!sent_) {
    sent_ = true;
    last_ = t;
    feed_log(kLogMessage, "RecFeed::playtime_notify", "回调通知,当前播放时间:%llu,总时间%llds",
             static_cast<unsigned long long>(play_time), static_cast<long long>(total / 1000));
    notify_(DpTimeRange{play_time, total});
    return true;
  }
  // last_ stays put here, so a late record cannot bring the next notice forward.
  if (t < last_) return false;
  if (t - last_ >= kPeriod) {
    // Counting from t, not last_ + kPeriod, gives one notice after a long gap instead of a burst.
    last_ = t;
    feed_log(kLogMessage, "RecFeed::playtime_notify", "通知当前播放时间:%llums,总时间%llds",
             static_cast<unsigned long long>(play_time), static_cast<long long>(total / 1000));
    notify_(DpTimeRange{play_time, total});
  }
  return true;
}

}  // namespace recfeed
