// ExportRange: when a running export's file starts and stops. The export
// records what is shown and heard, so the decision follows the record
// clock in play time: every picture and sound is presented against it. The
// feed's position reports run about a second ahead of it and come once a
// second.
//
// After the export's seek the clock goes on telling the old position until
// the new position's sound is heard, which it counts as an anchoring; until
// then nothing decides, and a report does not either: the first picture of
// the new position shows at once, long before its sound, and a file begun
// then opened with pictures and no sound and ran a second long. A seek that
// lands where the clock already was does not anchor it anew: a report a
// little ahead of the clock while sound masters it (at most kReportLeadMs)
// shows that it tells the new position. Once it tells the new position the
// clock decides to the end, also where no sound masters it any more (it
// then runs on unheld from what was last heard, which is what the pictures
// keep to).
//
// Reports decide only where the clock cannot: in a playback that has heard
// no sound at all (a recording without sound: the first report comes with
// its first pictures), or, in one with sound, from the kSilentReports-th
// report after the seek while the clock still tells the old position (the
// range begins where no one has sound; that file starts a second or two
// late rather than never; a range shorter than that gets no file).
//
// The file starts at the first position inside [start, end) and stops at
// the first at or after the end; a seek during the export only changes
// what is played (a position before the start goes on recording, one past
// the end stops it). The end of the playback stops it too, wherever it is.
// A small decision class: the readings are arguments, the answer a step.
// Not thread-safe: one owner (the main window, on the GUI thread).
#pragma once

#include <cstdint>

// One reading of the record clock.
struct RecordClockReading {
  bool running = false;  // something anchored it (GetRecordClockTime's 0)
  int64_t play_ms = 0;   // valid when placed
  bool master = false;   // a sound stream masters it
  uint32_t anchorings = 0;
  bool placed = false;   // the recording's start on the clock is known
};

enum class ExportStep {
  kWait,   // nothing to do (before the range, or another source decides)
  kStart,  // the range begins: start the file now
  kGoOn,   // inside the range, the file runs
  kStop,   // the range (or the playback) is over: finish the file
};

class ExportRange {
 public:
  // The range in ms of play time; `before_seek` is the clock read just
  // before the seek to the range's start.
  ExportRange(int64_t start_ms, int64_t end_ms, const RecordClockReading& before_seek);

  // A reading of the clock (polled often while the export runs).
  ExportStep clock(const RecordClockReading& now);
  // A position report of the feed (ms of play time).
  ExportStep report(int64_t play_ms);
  // The playback reached the end of the recording.
  ExportStep play_over();

  bool recording() const { return recording_; }
  bool over() const { return over_; }
  // The last position a decision was taken on (ms), for the progress.
  int64_t position_ms() const { return position_ms_; }

 public:
  // How far the position reports may run ahead of the clock.
  static constexpr int64_t kReportLeadMs = 2000;
  // Reports after the seek, without the clock moving, that show the range
  // begins without sound in a playback that has some.
  static constexpr int kSilentReports = 3;

 private:
  ExportStep at(int64_t ms);

  const int64_t start_ms_;
  const int64_t end_ms_;
  const uint32_t seek_anchorings_;
  bool clock_moved_ = false;  // the clock tells the position after the seek
  bool sound_heard_;          // the clock has run in this playback
  bool mastered_ = false;     // the last reading: sound masters the clock
  int reports_ = 0;           // position reports since the seek
  bool has_clock_ = false;
  int64_t last_clock_ms_ = 0;  // the last placed reading
  bool recording_ = false;
  bool over_ = false;
  int64_t position_ms_;
};
