// PictureLead: how long a picture takes from leaving the receive queue to
// reaching its render (the decoder's work and its reordering wait), so that
// on the player's record clock a picture is let go that much before its
// time and is shown when its sound is heard, not after it.
//
// The decode thread notes each frame it hands to the decoder (Released),
// the decoder worker each picture it gives the render (Shown); the lead is
// a running mean of the last pictures' times, at most kLongestMs. A
// picture whose release was not noted (the notes are a short ring; a
// decoder that changes stamps) does not count.
//
// Thread-safety: every member may be called from any thread (one private
// mutex).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace avcore {

class PictureLead {
 public:
  // The lead never exceeds this, whatever a stalled decoder took.
  static constexpr int64_t kLongestMs = 200;
  // Frames whose release is remembered.
  static constexpr size_t kNotes = 32;

  // The frame stamped `timestamp` went to the decoder at `nowMs`.
  void Released(int64_t timestamp, int64_t nowMs);
  // The picture stamped `timestamp` reached the render at `nowMs`.
  void Shown(int64_t timestamp, int64_t nowMs);
  // How long before its time a frame should leave the queue (ms, >= 0).
  int64_t Lead() const;
  // Forgets everything (a new run of the stream).
  void Reset();

 private:
  struct Note {
    int64_t timestamp = 0;
    int64_t releasedMs = 0;
    bool used = true;
  };
  mutable std::mutex mutex_;
  std::array<Note, kNotes> notes_{};  // guarded by mutex_
  size_t next_ = 0;                   // guarded by mutex_
  int64_t leadX16_ = 0;               // guarded by mutex_; sixteenths of a ms
  bool measured_ = false;             // guarded by mutex_
};

}  // namespace avcore
