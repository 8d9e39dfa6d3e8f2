#include "player/core/export_range.h"

ExportRange::ExportRange(int64_t start_ms, int64_t end_ms, const RecordClockReading& before_seek, bool has_sound)
    : start_ms_(start_ms),
      end_ms_(end_ms),
      anchorings_(before_seek.anchorings),
      sound_heard_(before_seek.running),
      has_sound_(has_sound),
      position_ms_(start_ms) {}

ExportStep ExportRange::clock(const RecordClockReading& now) {
  if (over_) return ExportStep::kWait;
  if (play_over_) {
    const bool moved = now.running && now.placed && (!has_clock_ || now.play_ms != last_clock_ms_);
    still_polls_ = moved ? 0 : still_polls_ + 1;
    if (++polls_after_over_ >= kPollsAfterPlayOver || still_polls_ >= kStillPolls) {
      over_ = true;
      return ExportStep::kStop;
    }
  }
  if (!now.running) return ExportStep::kWait;
  sound_heard_ = true;
  // Only sound anchors the clock: a new anchoring near the range's start is
  // the new position heard. One elsewhere is the old position's (the sound
  // read before the seek, going on after a pause).
  if (now.master && now.anchorings != anchorings_) {
    anchorings_ = now.anchorings;
    anchoring_unjudged_ = true;
  }
  if (!now.placed) return ExportStep::kWait;
  if (anchoring_unjudged_ && !clock_moved_) {
    anchoring_unjudged_ = false;
    // Once the file runs (the reports started it: the range began without
    // sound, or its sound came late), an anchoring near the position the
    // reports took is what is heard; one far from it is the old position's.
    const int64_t near = recording_ ? position_ms_ : start_ms_;
    if (now.play_ms >= near - kAnchoredBeforeStartMs &&
        now.play_ms <= near + (recording_ ? kAnchoredBeforeStartMs : kAnchoredAfterStartMs))
      clock_moved_ = true;
  }
  has_clock_ = true;
  last_clock_ms_ = now.play_ms;
  if (!clock_moved_) return ExportStep::kWait;
  return at(now.play_ms);
}

ExportStep ExportRange::report(int64_t play_ms) {
  if (over_ || clock_moved_) return ExportStep::kWait;
  if (!sound_heard_ && !has_sound_) return at(play_ms);
  // A report near the clock is no sign that the clock tells the new
  // position: the feed hands over the seek's sound about a second after the
  // seek, also when it lands where the clock was, and the clock runs on
  // meanwhile; that sound then comes late and anchors the clock anew.
  if (++reports_ < kSilentReports) return ExportStep::kWait;
  return at(play_ms);
}

ExportStep ExportRange::play_over() {
  if (over_ || play_over_) return ExportStep::kWait;
  if (recording_ && clock_moved_) {
    play_over_ = true;
    return ExportStep::kWait;
  }
  over_ = true;
  return ExportStep::kStop;
}

ExportStep ExportRange::at(int64_t ms) {
  position_ms_ = ms;
  if (!recording_) {
    if (ms < start_ms_ || ms >= end_ms_) return ExportStep::kWait;
    recording_ = true;
    return ExportStep::kStart;
  }
  if (ms < end_ms_) return ExportStep::kGoOn;
  over_ = true;
  return ExportStep::kStop;
}
