// FrameQueue: the bounded queue between the threads that push audio frames
// into a codec and the codec's one worker. Frames are copied in; emptied
// items return through a free list and are reused (a buffer grows only for
// a longer frame), so the steady path allocates nothing.
//
// Two ways to fill it: add() queues each push as one frame; add_assembled()
// cuts the pushed bytes into frames of a fixed size (an encoder's input
// frame), filling the last, incomplete frame first. The worker takes only
// complete frames.
//
// Thread-safety: every member may be called from any thread; one mutex
// private to the queue guards everything, and is held only while items are
// moved or copied in, never while the worker processes a frame.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace audiocodec {

struct QueuedFrame {
  std::vector<uint8_t> data;  // at least `length` bytes
  int32_t length = 0;         // bytes filled
  uint64_t timestamp = 0;     // milliseconds
};

class FrameQueue {
 public:
  // `max_frames` bounds the waiting frames: adding to a full queue first
  // drops the oldest. `frame_bytes` > 0 selects fixed-size assembly.
  void configure(size_t max_frames, int32_t frame_bytes);

  // Lets the worker run; take() blocks for frames from now on.
  void open();
  // Wakes the worker; take() returns false from now until open().
  void close();
  // Frees every waiting and free item.
  void clear();

  // Copies one frame as one queued item. Returns the frames dropped to keep
  // the bound.
  size_t add(const uint8_t* data, int32_t length, uint64_t timestamp);

  // Appends pushed PCM to fixed-size frames. Every frame that this push
  // touches takes the push's timestamp moved back by the duration of the
  // pushed bytes behind it (`bytes_per_second` converts), so a completed
  // frame carries the time of its last sample; a timestamp of 0 is never
  // moved. Returns the frames dropped to keep the bound.
  size_t add_assembled(const uint8_t* data, int32_t length, uint64_t timestamp,
                       int32_t bytes_per_second);

  // Worker: blocks until the front frame is complete and hands it over, or
  // returns false once the queue is closed.
  bool take(std::unique_ptr<QueuedFrame>& frame);
  // Worker: returns an item taken with take().
  void recycle(std::unique_ptr<QueuedFrame> frame);

  size_t waiting() const;
  size_t free_items() const;

 private:
  std::unique_ptr<QueuedFrame> free_item_locked();
  size_t make_room_locked();
  bool front_ready_locked() const;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<QueuedFrame>> work_;  // guarded by mutex_
  std::deque<std::unique_ptr<QueuedFrame>> free_;  // guarded by mutex_
  size_t max_frames_ = 1000;                       // guarded by mutex_
  int32_t frame_bytes_ = 0;                        // guarded by mutex_
  bool open_ = false;                              // guarded by mutex_
};

}  // namespace audiocodec
