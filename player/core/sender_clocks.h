// SenderClocks: puts each participant's media stamps on the recording's
// time. A sender stamps its sound and its pictures on its own clock, which
// may lie seconds or minutes from the recorder's; the recorder gives every
// packet its record time on arrival. The player's one clock, its seeks, its
// draw commands and its export all run on record time, so a stamp played
// as it came would put that participant's sound and pictures off by the
// difference, and a sender more than a second from the first one's clock
// would be taken for another position altogether.
//
// For each participant the distance from its clock to the record time is
// the smallest (record time less stamp) among its recent packets: the one
// that crossed the network fastest, so a packet held up on its way moves
// nothing. "Recent" is a window of the last kWindowMs to 2 * kWindowMs of
// record time (a seek far back starts the next window), so a sender clock
// that runs a little slow is followed; a
// packet kStepMs or more later than the distance says (the sender's clock
// was set back, or it started again) sets it anew at once. The stamp then
// plays at stamp + distance: the sender's own spacing of its sound and its
// pairing of pictures with sound are kept, and every participant lands on
// the record time.
//
// Stamps and record times outside the record time range
// (avcore/core/record_time.h) are passed on unchanged, for the streams to
// drop, and never move a distance.
//
// Thread-safety: every member may be called from any thread (one private
// mutex).
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

class SenderClocks {
 public:
  static constexpr int64_t kWindowMs = 10000;
  static constexpr int64_t kStepMs = 1000;

  // The record time at which `user`'s stamp `stamp` plays, carried by a
  // packet of record time `record_time`; learns from the pair.
  int64_t ToRecordTime(int32_t user, int64_t stamp, int64_t record_time);

  // `user` has left: what was learned of its clock goes.
  void Forget(int32_t user);

 private:
  struct Distance {
    int64_t current = 0;       // least record time less stamp of this window
    int64_t previous = 0;      // of the window before (as current when none)
    int64_t window_start = 0;  // record time this window began
  };
  std::mutex mutex_;
  std::unordered_map<int32_t, Distance> distances_;  // guarded by mutex_
};
