#include "recording/rec/file_range.h"

#include <cstdlib>

namespace sessionrec {

FileRange::FileRange(int64_t start, int64_t end, int64_t left, int64_t now)
    : start_(start), end_(end), left_(left), leftRuns_(left != kNoRecordTime), lastSoundAt_(now) {}

FileRange::Verdict FileRange::Sound(int64_t record, int64_t now) {
  if (record == kNoRecordTime) return state_ == State::kOpen ? Verdict::kWrite : Verdict::kDrop;
  const int64_t previous = lastSound_;
  const int64_t since = now - lastSoundAt_;  // the last block, or the arming
  lastSound_ = record;
  lastSoundAt_ = now;
  switch (state_) {
    case State::kOver:
      return Verdict::kDrop;
    case State::kArmed:
      if (leftRuns_) {
        // Still the position being left while its blocks run on from
        // where it was heard.
        const bool follows =
            previous == kNoRecordTime
                ? since <= kLeftFirstMs && std::llabs(record - left_) <= kLeftNearMs
                : since <= kRunGapMs && std::llabs(record - (previous + kBlockMs)) <= kSeamMs;
        if (follows && record - left_ <= kLeftRunMs) return Verdict::kDrop;
        leftRuns_ = false;
      }
      if (!InRange(record)) return Verdict::kDrop;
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
      if (record == kNoRecordTime || !InRange(record) || !SoundLost(now)) return Verdict::kDrop;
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
