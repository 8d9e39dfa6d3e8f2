// The receive stream's lip-sync hold-back: how long to delay audio for a
// paired video that lags behind. Each tick with a video lateness sample
// adds (lateness - arrival delay) to a one-second window; when the window
// closes, its average, bounded by the longest wait, becomes the audio
// delay A (0 when the video is not late), and the pull holds back
// (A + 10) / 20 blocks.
//
// Thread-safety: none; used by the tick thread only.
#pragma once

#include <cstdint>

namespace avcore::audio {

class LipSync {
 public:
  static constexpr int64_t kWindowMs = 1000;

  // One lateness sample at `nowMs`; `diff` and `arrivalDelay` below 0 are
  // not counted. `maxWaitMs` bounds the delay.
  void Sample(int64_t diff, int64_t arrivalDelay, int64_t nowMs, int maxWaitMs);
  int delay_ms() const { return delay_ms_; }
  int hold_back_blocks() const { return (delay_ms_ + 10) / 20; }

 private:
  int delay_ms_ = 0;
  int64_t accumulated_ = 0;
  int count_ = 0;
  int64_t window_start_ = -1;
};

}  // namespace avcore::audio
