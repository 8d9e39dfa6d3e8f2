// StreamEndQueue: the feed's stream ends held until what the stream
// delivered has been heard and seen.
//
// The feed reads about a second ahead of what is heard and tells a stream's
// end (a participant who leaves, a shared document closed, the last
// participants at the recording's end) when it reads it. Stopped then, the
// stream takes the sound and the pictures it still holds with it: the last
// second of every participant who leaves, and of the recording, was never
// heard. The queue keeps, per live stream, the record time of the last
// frame delivered, and holds an end until the record clock (what is heard
// now) reaches that time and kTailMs more.
//
// A small decision class: the clock reading and the time are arguments, the
// caller stops what the queue hands back. An end is not held when nothing
// of its stream was delivered with a record time, or when no clock runs
// (nothing heard or shown by it): the stream then stops at once, as before.
//
// Bounded by what is live: one entry per stream that delivered frames since
// the last Clear or TakeAll, gone with its end.
//
// Thread-safety: every member may be called from any thread (own lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

class StreamEndQueue {
 public:
  struct Key {
    int32_t user = 0;
    int32_t media = 0;
    bool operator==(const Key&) const = default;
  };
  // Heard past the start of a stream's last frame before it stops: the
  // longest sound block a recording carries (AAC at 8 kHz: 128 ms) and the
  // time a last picture stays on screen.
  static constexpr int64_t kTailMs = 200;
  // While playing, an end held this long by the wall clock goes all the
  // same: a clock that stood that long (no sound and no pictures keep it)
  // would otherwise keep a stream that has ended for ever.
  static constexpr uint64_t kLongestHoldMs = 10000;

  // A frame of (user, media) starting at `record_ms` was delivered.
  void Delivered(int32_t user, int32_t media, int64_t record_ms);
  // The feed ends (user, media). True: the end is held (the stream still
  // has frames to be heard; `heard` is the record clock, none when it does
  // not run; `now_ms` a monotonic time). False: stop the stream now.
  bool Hold(int32_t user, int32_t media, std::optional<int64_t> heard, uint64_t now_ms);
  // The stream of (user, media) starts again: a held end of it is dropped
  // (the stream goes on with what it holds). True when one was held.
  bool Cancel(int32_t user, int32_t media);
  // The held ends whose streams are heard by `heard` (all of them when no
  // clock runs), and while not `paused` those held kLongestHoldMs: taken
  // out, in the order they were held.
  std::vector<Key> TakeHeard(std::optional<int64_t> heard, uint64_t now_ms, bool paused);
  // Every held end, in the order held; what was delivered is forgotten (a
  // new position: its frames start afresh).
  std::vector<Key> TakeAll();
  // The record time by which everything delivered is heard (the latest
  // frame of any stream and kTailMs); none when nothing was delivered.
  std::optional<int64_t> AllHeardAt() const;
  // The wall clock of every held end starts again (play resumes after a
  // pause).
  void RestartHolds(uint64_t now_ms);
  // Whether an end is held (lock-free: asked for every frame).
  bool holding() const { return holding_.load(std::memory_order_acquire); }

 private:
  struct Held {
    Key key;
    int64_t heard_at = 0;  // record time by which it is heard
    uint64_t held_since = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::pair<int32_t, int32_t>, int64_t> last_delivered_;  // guarded by mutex_
  std::vector<Held> held_;                                          // guarded by mutex_
  std::atomic<bool> holding_{false};                                // held_ is not empty
};
