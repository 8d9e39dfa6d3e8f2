// The play clock of the push thread: paces records by their record times.
//
// The clock follows the records rather than the other way round: it is
// anchored at a record and the millisecond tick of that moment, and a record
// is due once as much tick time has passed as record time lies between it
// and the anchor. A record 500 ms or more ahead of the clock re-anchors at
// once (gaps in the recording are skipped, not waited for), and after a
// pause, buffering or a seek the next record re-anchors (reanchor()).
//
// Every wait of the push thread for the tick goes through the clock's
// sleep: a test that steps the tick by hand there moves the clock only
// while the push thread waits, never while a loaded machine holds it up.
//
// Threads: play_time_control and wait_past run on the push thread;
// reanchor may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

#include "recfeed/ms_ticks.h"
#include "recfeed/rec_feed_api.h"

namespace recfeed {

class PlayClock {
 public:
  static constexpr uint64_t kSkipAhead = 500;  // ms ahead of the clock that re-anchor

  // Sleeps the given milliseconds; tests step a manual tick instead.
  using Sleep = std::function<void(uint32_t ms)>;
  // `ticks` must outlive the clock. A new clock anchors at its first record.
  PlayClock(const MsTicks& ticks, Sleep sleep);

  // The next record anchors the clock.
  void reanchor() { reanchor_.store(true, std::memory_order_release); }
  // Returns true when the record with record time `t` (ms) is due, at once
  // for a record before the anchor; false when `running` clears or `cut`
  // (when set; looked at before every sleep) asks to give the wait up.
  // `before_wait`, when set, runs once before the first sleep (only when
  // the record must wait).
  bool play_time_control(uint64_t t, const std::atomic<bool>& running,
                         const std::function<void()>& before_wait = {},
                         const std::function<bool()>& cut = {});
  // Returns once the tick has moved past `tick` (a later tick than it), or
  // when `running` clears.
  void wait_past(uint32_t tick, const std::atomic<bool>& running);

 private:
  const MsTicks& ticks_;
  Sleep sleep_;
  std::atomic<bool> reanchor_{true};
  uint64_t anchor_record_ = 0;  // push thread only
  uint32_t anchor_tick_ = 0;    // push thread only
};

// Command 2: the play time, at most once per second of record time.
//
// Threads: the push thread; reset() while it is parked or from the seek.
class PlayTimeNotice {
 public:
  static constexpr uint64_t kPeriod = 1000;  // ms of record time between notices

  using Notify = std::function<void(const DpTimeRange& range)>;
  explicit PlayTimeNotice(Notify notify) : notify_(std::move(notify)) {}

  // The record with record time t is about to play; begin and end are the
  // recording's record times. False when t lies before the last notice
  // (the record is out of order and is not paced).
  bool playtime_notify(uint64_t t, uint64_t begin, uint64_t end);
  // The next record sends a notice (start, seek).
  void reset() { sent_ = false; }

 private:
  Notify notify_;
  bool sent_ = false;
  uint64_t last_ = 0;
};

}  // namespace recfeed
