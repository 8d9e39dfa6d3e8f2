// FileRange: which mixed pictures and sound blocks an export's file holds,
// decided by the record time each one shows, never by when it was made.
//
// A file for the range [start, end) of record time is armed before the
// player seeks to its start. It opens at the first sound block of the new
// position that lies in the range. Until then the position being left
// goes on sounding for up to a second (what was read ahead of the seek):
// its blocks follow one another without a gap, in record time and as they
// come, also where they pass through the range, and so they never open the
// file; the new position's first block is a jump away from them or comes
// after a pause in the sound. Open, it holds every
// sound block and every picture whose record time lies in the range (a
// seek back before the start or a block without a record time, silence,
// in between is left out or kept as such), and it is over at the first
// sound block at or past the end: what is heard has passed the range.
//
// Pictures decide only where no sound does: a playback none of whose
// participants is heard in the range (no sound block with a record time
// for kSoundLostMs) opens on its moving pictures (a second picture of a
// later record time; the new position's first picture shows at once, long
// before its sound, and alone says nothing) and is over at its first
// picture past the end.
//
// Not thread-safe: one owner (the recorder, under its own lock). Times are
// milliseconds: record times as the mixers tell them, `now` on any
// monotonic clock.
#pragma once

#include <cstdint>
#include <limits>

namespace sessionrec {

class FileRange {
 public:
  static constexpr int64_t kNoRecordTime = std::numeric_limits<int64_t>::min();
  // Blocks whose record times follow within this of one another (a mixed
  // block is 20 ms) continue one run of sound.
  static constexpr int64_t kBlockMs = 20;
  static constexpr int64_t kSeamMs = 30;
  // The sound of the position being left: the first block after arming
  // lies this near the clock read before the seek, and that run lasts at
  // most this long past it (the feed hands over the new position's sound
  // about a second after the seek).
  static constexpr int64_t kLeftNearMs = 1000;
  // ... and comes this soon after the arming (it was sounding then; the new
  // position's sound, read anew from the recording, comes about a second
  // after the seek). A first block of the left position later than this,
  // on a machine too loaded to mix it in time, is taken for the new one.
  static constexpr int64_t kLeftFirstMs = 300;
  static constexpr int64_t kLeftRunMs = 3000;
  // Blocks of one run come within this of one another (the mixers stamp
  // their blocks 20 ms apart however late their thread runs).
  static constexpr int64_t kRunGapMs = 100;
  // No sound block with a record time for this long: pictures decide.
  static constexpr int64_t kSoundLostMs = 2500;

  enum class State { kArmed, kOpen, kOver };
  enum class Verdict { kDrop, kWrite };

  // `left` is the record time heard before the seek, kNoRecordTime where
  // nothing was sounding (paused, ended, nothing played yet); `now` is when
  // the file was armed.
  FileRange(int64_t start, int64_t end, int64_t left, int64_t now);

  // One mixed sound block starting at record time `record` (kNoRecordTime:
  // nothing with a record time was in it).
  Verdict Sound(int64_t record, int64_t now);
  // One composed picture showing record time `record` (kNoRecordTime: no
  // picture with a record time is in it).
  Verdict Picture(int64_t record, int64_t now);

  State state() const { return state_; }
  int64_t start() const { return start_; }
  int64_t end() const { return end_; }

 private:
  bool InRange(int64_t record) const { return record >= start_ && record < end_; }
  bool SoundLost(int64_t now) const { return now - lastSoundAt_ >= kSoundLostMs; }

  const int64_t start_;
  const int64_t end_;
  const int64_t left_;
  bool leftRuns_;                          // the left position may still sound
  int64_t lastSound_ = kNoRecordTime;      // the last block's record time
  int64_t lastSoundAt_;                    // when it came (or the arming)
  int64_t firstPicture_ = kNoRecordTime;   // the first in-range picture while armed
  State state_ = State::kArmed;
};

}  // namespace sessionrec
