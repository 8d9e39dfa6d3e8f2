#include "player/core/export_range.h"

ExportRange::ExportRange(int64_t start_ms, int64_t end_ms, const RecordClockReading& before_seek)
    : start_ms_(start_ms),
      end_ms_(end_ms),
      seek_anchorings_(before_seek.anchorings),
      sound_heard_(before_seek.running),
      position_ms_(start_ms) {}

ExportStep ExportRange::clock(const RecordClockReading& now) {
  if (over_ || !now.running) return ExportStep::kWait;
  sound_heard_ = true;
  mastered_ = now.master;
  // Only sound anchors the clock: a new anchoring is the new position heard.
  if (now.master && now.anchorings != seek_anchorings_) clock_moved_ = true;
  if (!now.placed) return ExportStep::kWait;
  has_clock_ = true;
  last_clock_ms_ = now.play_ms;
  if (!clock_moved_) return ExportStep::kWait;
  return at(now.play_ms);
}

ExportStep ExportRange::report(int64_t play_ms) {
  if (over_ || clock_moved_) return ExportStep::kWait;
  if (!sound_heard_) return at(play_ms);
  if (mastered_ && has_clock_ && last_clock_ms_ <= play_ms && last_clock_ms_ >= play_ms - kReportLeadMs) {
    // The seek landed where the clock was: it tells the new position.
    clock_moved_ = true;
    return ExportStep::kWait;
  }
  if (++reports_ < kSilentReports) return ExportStep::kWait;
  return at(play_ms);
}

ExportStep ExportRange::play_over() {
  if (over_) return ExportStep::kWait;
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
