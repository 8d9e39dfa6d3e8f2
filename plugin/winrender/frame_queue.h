// The pictures of one video render waiting to be drawn, oldest first, with
// the pool of blocks they are copied into and the state that travels with
// them: the most recent picture size, whether data arrives (has-data) and
// why it stopped (stop reason).
//
// Ownership: every queued picture is a shared_ptr; the drawing thread holds
// its own reference to the picture it draws, so a producer trimming the
// queue never frees a picture in use. A pool block is reused only when
// nobody but the pool holds it.
//
// Thread-safety: every member is thread-safe (one private mutex, the
// render's queue lock); producers append from their threads while the
// drawing thread looks at and removes the head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "plugin/winrender/i420_picture.h"

namespace winrender {

class FrameQueue {
 public:
  // Trim rules: more than kTrimAbove pictures are cut down to kTrimTo, from
  // the head. Producers of the trailer-stamped input trim on append, the
  // drawing thread on every look; the other input only keeps the queue
  // below kHardLimit (it may be fed before the drawing thread runs).
  static constexpr size_t kTrimAbove = 15;
  static constexpr size_t kTrimTo = 5;
  static constexpr size_t kHardLimit = 60;

  enum class Trim { hard_limit_only, on_append };

  FrameQueue(int width, int height);

  // Copies an I420 picture (i420_size(width, height) bytes at `picture`)
  // into a pool block stamped with `timestamp` (and `queuedMs`, when it
  // was queued), appends it and sets has-data. A size that differs from the
  // last one flushes the pool first. false when no block could be
  // allocated (nothing changed then).
  bool push(const uint8_t* picture, int width, int height, int64_t timestamp, Trim trim,
            int64_t queuedMs = 0);

  // Sets the picture size and has-data without queuing anything (the
  // newest-picture inputs).
  void note_picture(int width, int height);

  struct Head {
    std::shared_ptr<const I420Picture> picture;  // null when the queue is empty
    bool has_data = false;
    int stop_reason = -1;
    size_t trimmed_from = 0;  // queue length before a trim in this look, else 0
  };
  // Trims (more than kTrimAbove -> kTrimTo), then gives the head picture
  // without removing it.
  Head look();

  // Removes `drawn` when it is still the head (a producer may have trimmed
  // it away meanwhile).
  void pop(const std::shared_ptr<const I420Picture>& drawn);

  // Removes the head picture, if any.
  void drop_head();

  // Clears has-data and stores the reason (0 local, 1 remote bandwidth).
  void notify_stop(int reason);

  size_t size();
  size_t pooled();
  void picture_size(int* width, int* height);

 private:
  std::shared_ptr<I420Picture> take_block(size_t bytes);  // mutex_ held
  void trim_to(size_t count);                             // mutex_ held

  std::mutex mutex_;
  std::deque<std::shared_ptr<I420Picture>> queue_;  // guarded by mutex_
  std::vector<std::shared_ptr<I420Picture>> pool_;  // guarded by mutex_
  int width_;                                       // guarded by mutex_
  int height_;                                      // guarded by mutex_
  bool has_data_ = false;                           // guarded by mutex_
  int stop_reason_ = -1;                            // guarded by mutex_
};

}  // namespace winrender
