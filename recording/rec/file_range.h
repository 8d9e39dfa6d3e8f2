// FileRange: which mixed pictures and sound blocks an export's file holds,
// decided by the record time each one shows and by where the position the
// file is cut from begins, never by when they were made.
//
// A file for the range [start, end) of record time is armed around the
// player's seek to its start. A range armed to wait for the mark
// (Opens::kAfterMark) opens nothing until the new position begins
// (PositionBegins: the player's sound mixer says so on its mixing thread,
// in order with the blocks it hands over, once the seek is taken up and
// the sound held for the position left is dropped): the position being
// left may still sound for a moment, also where it runs through the range.
// A range that does not wait (Opens::kFirstInRange, for a caller that
// sends no mark) is a plain cut by record time; so is one whose mark has
// not come kMarkOverdueAfterTakeUpMs after the player took its seek up
// (SeekTakenUp: the mark follows that within the sound mixer's queue),
// rather than a file that never opens. The time since the arming counts
// for nothing: a loaded feed takes a seek up seconds late, and until then
// the position left plays on, also through the range. Without a take-up
// the range waits. Either opens at its first sound block that lies in the
// range (after the mark, or after it was given up, where it waits).
// Open, it holds every sound block and every
// picture whose record time lies in the range (a seek back before the
// start or a block without a record time, silence, in between is left out
// or kept as such), and it is over at the first sound block at or past the
// end: what is heard has passed the range.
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
#include <optional>

namespace sessionrec {

class FileRange {
 public:
  static constexpr int64_t kNoRecordTime = std::numeric_limits<int64_t>::min();
  // No sound block with a record time for this long: pictures decide.
  static constexpr int64_t kSoundLostMs = 2500;
  // A range waiting for the mark that has not come this long (on the sound
  // mixer's clock) after the seek was taken up stops waiting and is cut by
  // record time alone: the mark follows the take-up within the mixer's
  // queue, well under a second, and the position left has drained from
  // the mixers long before.
  static constexpr int64_t kMarkOverdueAfterTakeUpMs = 2000;

  enum class State { kArmed, kOpen, kOver };
  // Whether the range waits for the new position's mark before it opens.
  enum class Opens { kFirstInRange, kAfterMark };
  enum class Verdict { kDrop, kWrite };

  // `now` is when the file was armed.
  FileRange(int64_t start, int64_t end, int64_t now, Opens opens);

  // The player took its seek up (at `now`): the new position's mark is on
  // its way through the sound mixer. A range waiting for it counts its
  // give-up from the first take-up it hears; any other ignores it.
  void SeekTakenUp(int64_t now);
  // The new position begins: what the mixers hand over from here on is of
  // the position the file is cut from. Only an armed range heeds it (one
  // that does not wait for it has begun already).
  void PositionBegins(int64_t now);
  // One mixed sound block starting at record time `record` (kNoRecordTime:
  // nothing with a record time was in it).
  Verdict Sound(int64_t record, int64_t now);
  // One composed picture showing record time `record` (kNoRecordTime: no
  // picture with a record time is in it).
  Verdict Picture(int64_t record, int64_t now);

  State state() const { return state_; }
  bool begun() const { return begun_; }
  int64_t start() const { return start_; }
  int64_t end() const { return end_; }

 private:
  bool InRange(int64_t record) const { return record >= start_ && record < end_; }
  bool SoundLost(int64_t now) const { return now - lastSoundAt_ >= kSoundLostMs; }

  const int64_t start_;
  const int64_t end_;
  const Opens opens_;
  bool begun_;                             // the new position began (or is not waited for, or no longer)
  const int64_t armedAt_;
  std::optional<int64_t> takenUpAt_;       // when the seek was taken up (none: not yet)
  int64_t lastSoundAt_;                    // when the last block with a record time came (or the mark)
  int64_t firstPicture_ = kNoRecordTime;   // the first in-range picture while armed
  State state_ = State::kArmed;
};

}  // namespace sessionrec
