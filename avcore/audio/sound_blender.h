// SoundBlender: the send mixer's source mixer. Every local source has its
// own FIFO of captured 20 ms frames (16-bit PCM of a fixed sample count,
// then the frame's 8-byte little-endian millisecond timestamp); Mix takes
// one frame of every source holding one and sums them with the limiter of
// audio_mix into one frame of the same layout, stamped with the timestamp
// of the first source's frame.
//
// Thread-safety: InputData (capture threads) and Mix (the tick thread) take
// the source table's lock shared and may run in parallel; each queue has
// its own mutex. AddReceiver and RemoveReceiver take the table's lock
// exclusively. SetTimePointCallback may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "avcore/include/time_point.h"

namespace avcore::audio {

class SoundBlender {
 public:
  static constexpr int kTimestampBytes = 8;
  // A source holding this many frames makes the mixer ready on its own.
  static constexpr int kBacklogReady = 5;

  explicit SoundBlender(int samplesPerFrame);
  ~SoundBlender();
  SoundBlender(const SoundBlender&) = delete;
  SoundBlender& operator=(const SoundBlender&) = delete;

  // Appends an empty queue for `streamID`: 0, -9971 when the identifier is
  // already present, -10000 when the queue cannot be made.
  int AddReceiver(int streamID);
  // Takes the source out and frees its queued frames. Always 0 (an unknown
  // identifier is only logged).
  int RemoveReceiver(int streamID);

  // Queues a copy of `frame` for every source with that identifier. 1 when
  // `length` is not samples × 2 + 8 (nothing queued), else 0 (an unknown
  // identifier is logged and the frame dropped).
  int InputData(int streamID, const uint8_t* frame, int length);

  // Mixes one frame into `out` (frame_bytes() long) when every source holds
  // a frame or one of them holds kBacklogReady; 0, or -9971 when not ready
  // (no queue touched). Sources without a frame add nothing.
  int Mix(uint8_t* out);

  // Non-null replaces the time-point callback; null is refused and logged.
  // Always 0.
  int SetTimePointCallback(TimePointCallback callback);

  int samples_per_frame() const { return samples_; }
  int frame_bytes() const { return samples_ * 2 + kTimestampBytes; }
  int receiver_count();
  // Frames queued for `streamID` (0 when absent).
  int queued(int streamID);

 private:
  struct AudioData;

  const int samples_;
  std::shared_mutex table_mutex_;
  std::vector<std::unique_ptr<AudioData>> table_;  // guarded by table_mutex_
  int64_t standard_timestamp_ = 0;                 // written by Mix only
  std::atomic<TimePointCallback> time_point_{nullptr};
};

}  // namespace avcore::audio
