// The receive stream's queue of 20 ms blocks and the pull the mixer makes
// on every tick: hold back blocks for a late video, drop the oldest when
// the queue grows too long, remove silent blocks to catch up, then hand out
// the oldest block.
//
// Thread-safety: every member may be called from any thread (the decode
// worker appends, the tick pulls); one mutex (the queue lock) covers the
// whole pull.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "avcore/core/media_buffer.h"

namespace avcore::audio {

struct QueueCounts {
  int maximum;   // longest queue beyond the hold-back
  int vadStart;  // trimming starts above this
  int vadStop;   // and trims down to this
};

struct PullResult {
  MediaBufferPtr block;  // none when the queue held no more than the hold-back
  int dropped = 0;       // oldest blocks dropped for overflow
  int removedSilent = 0; // silent blocks trimmed
  int trimWanted = 0;    // blocks the trimming tried to remove (0: no trimming)
  int lengthBefore = 0;  // queue length when trimming was decided
};

class BlockQueue {
 public:
  void Append(MediaBufferPtr block);
  PullResult Pull(int holdBack, const QueueCounts& counts);
  // The plain receive stream's order: above vadStart, silent blocks are
  // trimmed from the oldest down to vadStop; then the oldest beyond
  // `maximum` are dropped; the oldest block is handed out but stays queued
  // until PopFront (a render that refuses it gets it again).
  PullResult TrimThenPeek(const QueueCounts& counts);
  // The timestamp of the head block (audio_block.h), `none` when empty.
  int64_t HeadTimestamp(int64_t none);
  // Removes the head when it is `block`.
  void PopFront(const MediaBuffer* block);
  void Clear();
  int size();

 private:
  // Removes up to `wanted` silent blocks, oldest first; the count removed.
  int TrimSilentLocked(int wanted);

  std::mutex mutex_;
  std::deque<MediaBufferPtr> blocks_;  // guarded by mutex_
};

}  // namespace avcore::audio
