// VideoTimeDiff: how far the received video lags behind real time, for the
// paired audio stream (IAVSyn::GetVideoTimeDiff). The first frame (or the
// audio's first call, whichever comes first) fixes the pairing of frame
// time and system time; each later frame gives the lag of its arrival
// behind that line plus the base offset.
//
// Thread-safe: the intake thread records frames, the audio thread reads.
#pragma once

#include <cstdint>
#include <mutex>

namespace avcore {

class VideoTimeDiff {
 public:
  // `name`: the stream's class word for the log; a literal (not copied).
  explicit VideoTimeDiff(const char* name = "VideoRecvStream") : name_(name) {}

  // A frame (not a parameter set) of `codec` arrived at stream clock
  // `nowMs` with time stamp `timestamp`.
  void OnFrame(int codec, int unitType, int64_t timestamp, int64_t nowMs);

  // The current difference (-1 before any); when no frame has fixed the
  // start yet and both times are known (not -1), they fix it.
  int64_t Get(int64_t firstFrameTime, int64_t firstSysTime);

 private:
  const char* const name_;
  std::mutex mutex_;
  int64_t diff_ = -1;          // guarded by mutex_
  int64_t firstFrame_ = -1;    // guarded by mutex_
  int64_t firstSystem_ = -1;   // guarded by mutex_
  int64_t base_ = 0;           // guarded by mutex_
  int64_t lastTimestamp_ = -1; // guarded by mutex_
};

}  // namespace avcore
