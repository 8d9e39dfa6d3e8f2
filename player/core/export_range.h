// ExportRange: when a running export's file starts and stops. The export
// records what is shown and heard, so the decision follows the record
// clock in play time: every picture and sound is presented against it. The
// feed's position reports run about a second ahead of it and come once a
// second.
//
// After the export's seek the clock goes on telling the old position until
// the new position's sound is heard, which it counts as an anchoring (one
// that places it near the range's start: the old position's sound may
// anchor it too, after a pause); until then nothing decides, and a report
// does not either: the first picture of the new position shows at once,
// long before its sound, and a file begun then opened with pictures and no
// sound and ran a second long. Also a seek that lands where the clock was
// anchors it anew: its sound comes about a second after the seek, while the
// clock ran on, and sets the clock back. Once it tells the new position the
// clock decides to the end, also where no sound masters it any more (it
// then runs on unheld from what was last heard, which is what the pictures
// keep to).
//
// Reports decide only where the clock cannot: in a playback without sound
// (no participant has a sound stream, and none was heard: the first report
// comes with its first pictures), or, in one with sound, from the
// kSilentReports-th report after the seek while the clock still tells the
// old position (the range begins where no one has sound; that file starts
// a second or two late rather than never; a range shorter than that gets
// no file). A playback that has sound streams but has heard nothing yet (an
// export at once after the start) waits for the clock as any other: its
// first report comes about a second before its first sound.
//
// The file starts at the first position inside [start, end) and stops at
// the first at or after the end; a seek during the export only changes
// what is played (a position before the start goes on recording, one past
// the end stops it). The end of the playback stops it too: where the clock
// decides, once the clock has played what was read (the feed tells the end
// when it has read the last of the recording, about a second before that is
// heard), that is at the range's end, or where the clock stands still
// (kStillPolls readings without moving) or after kPollsAfterPlayOver
// readings; where the reports decide, at once.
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
  // before the seek to the range's start; `has_sound`: a participant of
  // the playback has a sound stream, so its sound is to be waited for even
  // where none was heard yet.
  ExportRange(int64_t start_ms, int64_t end_ms, const RecordClockReading& before_seek, bool has_sound);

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
  // Where the clock is first read after the new position anchored it: its
  // sound waits a moment before it is heard, the feed may hand over a
  // little from before the seek point, and the window reads the clock late
  // on a loaded machine.
  static constexpr int64_t kAnchoredBeforeStartMs = 2000;
  static constexpr int64_t kAnchoredAfterStartMs = 300;
  // Reports after the seek, without the clock moving, that show the range
  // begins without sound in a playback that has some.
  static constexpr int kSilentReports = 3;
  // Readings of the clock after the end of the playback: the clock that
  // stands still this many stops the file, and it stops after the most.
  static constexpr int kStillPolls = 20;
  static constexpr int kPollsAfterPlayOver = 400;

 private:
  ExportStep at(int64_t ms);

  const int64_t start_ms_;
  const int64_t end_ms_;
  uint32_t anchorings_;             // the last count of anchorings seen
  bool anchoring_unjudged_ = false;  // a new one, not yet placed
  bool clock_moved_ = false;  // the clock tells the position after the seek
  bool sound_heard_;          // the clock has run in this playback
  const bool has_sound_;      // the playback has sound streams
  int reports_ = 0;           // position reports since the seek
  bool has_clock_ = false;
  int64_t last_clock_ms_ = 0;  // the last placed reading
  bool recording_ = false;
  bool over_ = false;
  bool play_over_ = false;     // the playback ended; the clock plays the rest
  int polls_after_over_ = 0;   // clock readings since
  int still_polls_ = 0;        // of them in a row without the clock moving
  int64_t position_ms_;
};
