#include "recording/rec/file_range.h"

#include "avcore/tracelog/trace_log.h"

namespace sessionrec {

FileRange::FileRange(int64_t start, int64_t end, int64_t now, Opens opens)
    : start_(start), end_(end), opens_(opens), begun_(opens == Opens::kFirstInRange), armedAt_(now), lastSoundAt_(now) {}

void FileRange::SeekTakenUp(int64_t now) {
  if (state_ != State::kArmed || begun_ || takenUpAt_) return;
  takenUpAt_ = now;
}

void FileRange::PositionBegins(int64_t now) {
  // A plain cut heeds no mark.
  if (state_ != State::kArmed || opens_ == Opens::kFirstInRange) return;
  begun_ = true;
  lastSoundAt_ = now;
  // A picture seen before the mark was of the position left.
  firstPicture_ = kNoRecordTime;
}

FileRange::Verdict FileRange::Sound(int64_t record, int64_t now) {
  if (!begun_ && takenUpAt_ && now - *takenUpAt_ >= kMarkOverdueAfterTakeUpMs) {
    // The mark follows the take-up within the mixer's queue: the position
    // left is long drained by now, what comes is what the player plays, so
    // the file of the asked range is cut from it by record time rather
    // than never made. (Before the take-up the position left may play on
    // for any time: the range waits.)
    LogWarrning("[SessionRec]: the new position's mark did not come %lld ms after the export's seek was taken up "
                "(%lld ms after the arming): the range [%lld, %lld) is cut by record time alone",
                static_cast<long long>(now - *takenUpAt_), static_cast<long long>(now - armedAt_),
                static_cast<long long>(start_), static_cast<long long>(end_));
    begun_ = true;
    lastSoundAt_ = now;
  }
  if (record == kNoRecordTime) return state_ == State::kOpen ? Verdict::kWrite : Verdict::kDrop;
  if (begun_) lastSoundAt_ = now;
  switch (state_) {
    case State::kOver:
      return Verdict::kDrop;
    case State::kArmed:
      if (!begun_ || !InRange(record)) return Verdict::kDrop;
      state_ = State::kOpen;
      return Verdict::kWrite;
    case State::kOpen:
      if (record >= end_) {
        state_ = State::kOver;
        return Verdict::kDrop;
      }
      return InRange(record) ? Verdict::kWrite : Verdict::kDrop;
  }
  return Verdict::kDrop;
}

FileRange::Verdict FileRange::Picture(int64_t record, int64_t now) {
  switch (state_) {
    case State::kOver:
      return Verdict::kDrop;
    case State::kArmed:
      if (!begun_ || record == kNoRecordTime || !InRange(record) || !SoundLost(now)) return Verdict::kDrop;
      if (firstPicture_ == kNoRecordTime || record < firstPicture_) {
        firstPicture_ = record;
        return Verdict::kDrop;
      }
      if (record == firstPicture_) return Verdict::kDrop;
      state_ = State::kOpen;
      return Verdict::kWrite;
    case State::kOpen:
      if (record == kNoRecordTime) return Verdict::kWrite;
      if (record >= end_ && SoundLost(now)) {
        state_ = State::kOver;
        return Verdict::kDrop;
      }
      return InRange(record) ? Verdict::kWrite : Verdict::kDrop;
  }
  return Verdict::kDrop;
}

}  // namespace sessionrec
