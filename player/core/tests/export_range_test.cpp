// When an export's file starts and stops, from readings of the record
// clock and the feed's position reports, for a range of 10-40 s exported
// after a seek from 45 s (the clock read before the seek: 45 s, one
// anchoring).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "player/core/export_range.h"

namespace {

// Tests of ExportRange as a state machine that is fed clock readings, position reports and the end
// of playback, and answers each with wait, start, go on or stop. The first test plays tables of
// hand-written events through it, each row on a fresh object because the answers depend on what
// was fed before. The second drives it with a simulated playback and sweeps the moment at which
// sound arrives. The remaining ones check the end of playback, the counted stop after it, and the
// position given for progress. Times are play time in milliseconds, with 10000 and 40000 as the
// range throughout.
constexpr int64_t kStart = 10000;
constexpr int64_t kEnd = 40000;
// The anchoring count of 1 is what later readings are measured against: after this seek a reading
// that still has 1 tells the old position, and one with 2 or more may tell the new one.
constexpr RecordClockReading kBeforeSeek{true, 45000, true, 1, true};

enum class Kind { kClock, kReport, kPlayOver };

// Only the member that belongs to `kind` is read; the factories below leave the other one empty or
// zero.
struct Event {
  Kind kind;
  RecordClockReading clock;  // kClock
  int64_t play_ms;           // kReport
  ExportStep expected;
};

// The default of 2 anchorings is one more than kBeforeSeek has, so a plain heard(ms) stands for
// sound that came after the seek. Pass 1 for sound of the position left.
Event heard(int64_t ms, uint32_t anchorings = 2) {
  return {Kind::kClock, {true, ms, true, anchorings, true}, 0, ExportStep::kWait};
}
// Differs from heard() only in the third field, false here: the clock still gives a time, but no
// sound holds it.
Event unmastered(int64_t ms, uint32_t anchorings = 2) {
  return {Kind::kClock, {true, ms, false, anchorings, true}, 0, ExportStep::kWait};
}
// Heard, but where the recording starts on the clock is not known yet.
Event unplaced(uint32_t anchorings = 2) { return {Kind::kClock, {true, 0, true, anchorings, false}, 0, ExportStep::kWait}; }
Event report(int64_t ms) { return {Kind::kReport, {}, ms, ExportStep::kWait}; }
Event play_over() { return {Kind::kPlayOver, {}, 0, ExportStep::kWait}; }
// Lets a row read as "event >> answer". The factories fill in kWait only as a placeholder, and
// this replaces it on a copy.
Event operator>>(Event event, ExportStep expected) {
  event.expected = expected;
  return event;
}

// Rows that stop after `events` get the defaults: a seek away from 45 s in a playback with sound
// streams. Rows about a playback that has heard nothing must give kNeverHeard, and `false` as well
// where no participant has sound.
struct Case {
  const char* shows;
  std::vector<Event> events;
  RecordClockReading before_seek = kBeforeSeek;
  bool has_sound = true;  // a participant has a sound stream
};

// The clock of a playback that has heard no sound yet.
constexpr RecordClockReading kNeverHeard{false, 0, false, 0, false};

// Turns the answers into words so that a failed comparison prints "start" against "wait" instead
// of enum numbers.
const char* name(ExportStep step) {
  switch (step) {
    case ExportStep::kWait: return "wait";
    case ExportStep::kStart: return "start";
    case ExportStep::kGoOn: return "go on";
    case ExportStep::kStop: return "stop";
  }
  return "?";
}

TEST(ExportRange, StartsAndStopsWhereTheClockSaysTheRangeIsHeard) {
  using S = ExportStep;
  // kWait does not mean that nothing is being recorded: it is also the answer to an event that is
  // ignored while the file runs, such as report(40000) while the clock decides. The end is
  // exclusive: 39990 goes on, 40000 stops, and whatever follows a stop waits. A higher anchoring
  // count alone is not enough either: with 2 anchorings 20520 is passed over as far from the
  // start, while 9800 with 3 is taken and 10000 then starts the file.
  const Case cases[] = {
      {"the clock before the start waits, at the start starts, at the end stops",
       {heard(9960) >> S::kWait, heard(10000) >> S::kStart, heard(25000) >> S::kGoOn, heard(39990) >> S::kGoOn,
        heard(40000) >> S::kStop, heard(40020) >> S::kWait}},
      {"a clock past the start when first heard starts at once",
       {heard(10030) >> S::kStart, heard(40010) >> S::kStop}},
      {"until the seek's sound is heard the clock tells the old position: nothing decides",
       {heard(45020, 1) >> S::kWait, report(10000) >> S::kWait, heard(45060, 1) >> S::kWait,
        heard(10000, 2) >> S::kStart}},
      {"the old position inside the range is not taken",
       {heard(20000, 1) >> S::kWait, report(10000) >> S::kWait, heard(20040, 1) >> S::kWait,
        heard(10000, 2) >> S::kStart}},
      {"a seek that lands where the clock was: a report a little ahead is no sign, the seek's sound anchors it",
       {heard(9500, 1) >> S::kWait, report(10000) >> S::kWait, heard(9990, 1) >> S::kWait,
        heard(10100, 1) >> S::kWait, heard(9950, 2) >> S::kWait, heard(10000, 2) >> S::kStart}},
      {"where the recording starts on the clock is not known yet: nothing decides",
       {unplaced() >> S::kWait, report(10000) >> S::kWait, report(11000) >> S::kWait, heard(10000) >> S::kStart}},
      {"reports run ahead of the clock: while the clock is heard they decide nothing",
       {heard(9000) >> S::kWait, report(10000) >> S::kWait, heard(10000) >> S::kStart, report(40000) >> S::kWait,
        heard(39000) >> S::kGoOn, heard(40000) >> S::kStop}},
      {"the new position's first pictures and reports come before its sound: only the sound starts the file",
       {unmastered(45300, 1) >> S::kWait, report(10000) >> S::kWait, unmastered(46000, 1) >> S::kWait,
        report(11000) >> S::kWait, heard(10000, 2) >> S::kStart}},
      {"an unheld clock just before the start is no sign of the new position",
       {unmastered(9500, 1) >> S::kWait, report(10000) >> S::kWait, unmastered(10000, 1) >> S::kWait,
        heard(10000, 2) >> S::kStart}},
      {"once the clock tells the new position it decides to the end, also without a master",
       {heard(10000) >> S::kStart, unmastered(39990) >> S::kGoOn, report(40000) >> S::kWait,
        unmastered(40000) >> S::kStop}},
      {"the range begins where no one has sound: the third report after the seek starts the file",
       {unmastered(45300, 1) >> S::kWait, report(10000) >> S::kWait, report(11000) >> S::kWait,
        report(12000) >> S::kStart, report(13000) >> S::kGoOn, heard(12500, 2) >> S::kGoOn,
        report(40000) >> S::kWait, heard(40000, 2) >> S::kStop}},
      {"a playback without sound: the reports decide",
       {{Kind::kClock, {false, 0, false, 0, false}, 0, S::kWait}, report(9000) >> S::kWait,
        report(10000) >> S::kStart, report(39000) >> S::kGoOn, report(41000) >> S::kStop},
       kNeverHeard, false},
      {"a playback whose first sound comes with the range: the clock takes over from the reports",
       {report(10000) >> S::kStart, heard(10100, 1) >> S::kGoOn, report(40000) >> S::kWait,
        heard(40000, 1) >> S::kStop},
       kNeverHeard, false},
      {"a playback with sound streams that has heard nothing yet: its sound starts the file, not a report",
       {{Kind::kClock, {false, 0, false, 0, false}, 0, S::kWait}, report(10000) >> S::kWait,
        heard(9967, 1) >> S::kWait, report(11000) >> S::kWait, heard(10000, 1) >> S::kStart,
        heard(40000, 1) >> S::kStop},
       kNeverHeard},
      {"a playback with sound streams whose range begins without sound: the third report starts the file",
       {report(10000) >> S::kWait, report(11000) >> S::kWait, report(12000) >> S::kStart},
       kNeverHeard},
      {"the master comes back: the clock decides again",
       {heard(10000) >> S::kStart, unmastered(20000) >> S::kGoOn, report(21000) >> S::kWait,
        heard(21000, 3) >> S::kGoOn, report(40000) >> S::kWait, heard(40000, 3) >> S::kStop}},
      {"a seek back during the export goes on recording, the end then stops it",
       {heard(10000) >> S::kStart, heard(30000) >> S::kGoOn, heard(5000, 3) >> S::kGoOn,
        heard(39000, 3) >> S::kGoOn, heard(40000, 3) >> S::kStop}},
      {"a seek past the end during the export stops it",
       {heard(10000) >> S::kStart, heard(20000) >> S::kGoOn, heard(45000, 3) >> S::kStop}},
      {"a position past the end before the file started does not start it",
       {heard(41000) >> S::kWait, report(42000) >> S::kWait}},
      {"the end of the playback, told a second before it is heard: the clock plays the rest to the range's end",
       {heard(10000) >> S::kStart, heard(38900) >> S::kGoOn, play_over() >> S::kWait, play_over() >> S::kWait,
        heard(39500) >> S::kGoOn, heard(40000) >> S::kStop, play_over() >> S::kWait, heard(40100) >> S::kWait}},
      {"the end of the playback where the reports decide stops the file at once",
       {report(10000) >> S::kStart, report(30000) >> S::kGoOn, play_over() >> S::kStop, play_over() >> S::kWait,
        report(31000) >> S::kWait},
       kNeverHeard, false},
      {"the old position's sound anchors the clock anew (after a pause): only an anchoring near the start counts",
       {heard(20500, 1) >> S::kWait, heard(20520, 2) >> S::kWait, report(21000) >> S::kWait,
        heard(21000, 2) >> S::kWait, heard(9800, 3) >> S::kWait, heard(10000, 3) >> S::kStart}},
      {"a file the reports started: the old position's sound anchoring the clock far from it is not taken",
       {report(10000) >> S::kWait, report(11000) >> S::kWait, report(12000) >> S::kStart,
        heard(3000, 2) >> S::kWait, report(13000) >> S::kGoOn, heard(12600, 3) >> S::kGoOn,
        heard(40000, 3) >> S::kStop}},
      {"a seek back a little inside the range: a report near the old clock is no sign, the new anchoring is",
       {heard(10600, 1) >> S::kWait, report(11000) >> S::kWait, heard(10650, 1) >> S::kWait,
        heard(10000, 2) >> S::kStart}},
  };
  // The object is built anew for each row, so no row depends on the order of the table.
  for (const Case& c : cases) {
    ExportRange range(kStart, kEnd, c.before_seek, c.has_sound);
    int index = 0;
    for (const Event& event : c.events) {
      ExportStep got = ExportStep::kWait;
      switch (event.kind) {
        case Kind::kClock: got = range.clock(event.clock); break;
        case Kind::kReport: got = range.report(event.play_ms); break;
        case Kind::kPlayOver: got = range.play_over(); break;
      }
      // A mismatch does not end the row, and the later events then run on a state that has already
      // diverged. Read the first failing index of a row before the others.
      EXPECT_STREQ(name(got), name(event.expected)) << c.shows << ", event " << index;
      ++index;
    }
  }
}

// A playback after the export's seek, stepped every 10 ms as the window
// polls the clock: the new position's pictures show at once and its
// position reports (a second ahead of what is heard) come from 260 ms on,
// while its sound is first heard after `sound_after_ms`; until then the
// clock runs on unheld from the position left, or, in a playback that has
// heard nothing yet, does not run. Whenever the sound comes, the file holds
// what is heard from the range's start to its end.
TEST(ExportRange, TheFileHoldsTheRangeHeardWheneverTheSeeksSoundComes) {
  // The sound delays are multiples of 40 ms and so of this step too, so the heard time lands
  // exactly on 10000 and 40000 and the checks below can ask for equality.
  constexpr int64_t kPollMs = 10;
  for (const bool heard_before : {true, false})
  for (int64_t sound_after_ms = 0; sound_after_ms <= 2200; sound_after_ms += 40) {
    ExportRange range(kStart, kEnd, heard_before ? kBeforeSeek : kNeverHeard, true);
    // -1 stands for "never happened". heard_ms is also -1 before the sound comes, so a file
    // started too early by a report fails the check as well.
    int64_t started_heard = -1, stopped_heard = -1;
    // The latest stop expected is at 2200 + 30000 = 32200 ms, so the bound of 40000 only ends a
    // run that fails to stop.
    for (int64_t t = 0; t <= 40000 && !range.over(); t += kPollMs) {
      const bool sound = t >= sound_after_ms;
      // With sound after 440 ms, t = 440 gives 10000 and t = 30440 gives 40000.
      const int64_t heard_ms = sound ? kStart + (t - sound_after_ms) : -1;
      const RecordClockReading before = heard_before ? RecordClockReading{true, 45000 + t, false, 1, true} : kNeverHeard;
      const RecordClockReading reading = sound ? RecordClockReading{true, heard_ms, true, 2, true} : before;
      ExportStep step = range.clock(reading);
      // One report a second, handed over only when the clock gave no decision; its answer then
      // replaces the clock's. At t = 260 it tells 11000, a second ahead of the range's start.
      if (step == ExportStep::kWait && t % 1000 == 260) step = range.report(kStart + (t - 260) + 1000);
      if (step == ExportStep::kStart) started_heard = heard_ms;
      if (step == ExportStep::kStop) stopped_heard = heard_ms;
    }
    EXPECT_EQ(started_heard, kStart) << "sound after " << sound_after_ms << " ms, heard before " << heard_before;
    EXPECT_EQ(stopped_heard, kEnd) << "sound after " << sound_after_ms << " ms, heard before " << heard_before;
  }
}

// kStop can come without a kStart before it, so a caller has to ask recording() to know whether
// there is a file to finish.
TEST(ExportRange, TheEndOfThePlaybackBeforeTheRangeEndsItWithoutAFile) {
  ExportRange range(kStart, kEnd, kBeforeSeek, true);
  // Only the reading is taken out of the event; its kind and expected answer play no part here.
  EXPECT_EQ(range.clock(heard(8000).clock), ExportStep::kWait);
  EXPECT_EQ(range.play_over(), ExportStep::kStop);
  EXPECT_FALSE(range.recording()) << "no file was begun";
  EXPECT_TRUE(range.over());
}

// After the end of the playback the clock that stops short of the range's
// end (the sound ended before it) or never gets there stops the file, in
// counted readings.
TEST(ExportRange, AfterThePlaybacksEndAClockThatStandsOrLingersStopsTheFile) {
  struct Row {
    const char* shows;
    int64_t step_ms;  // how far the clock moves at each reading
    // Despite its name this is the exact number of readings expected, not just a limit: the check
    // after the loop asks for equality.
    int most_readings;
  } rows[] = {
      {"the clock stands", 0, ExportRange::kStillPolls},
      {"the clock creeps on short of the end", 1, ExportRange::kPollsAfterPlayOver},
  };
  for (const Row& row : rows) {
    ExportRange range(kStart, kEnd, kBeforeSeek, true);
    ASSERT_EQ(range.clock(heard(10000).clock), ExportStep::kStart) << row.shows;
    ASSERT_EQ(range.clock(heard(30000).clock), ExportStep::kGoOn) << row.shows;
    // The clock decides here, so the end of playback does not stop the file at once; it only
    // begins the counting that the loop below measures.
    ASSERT_EQ(range.play_over(), ExportStep::kWait) << row.shows;
    int readings = 0;
    ExportStep step = ExportStep::kGoOn;
    // The first reading repeats 30000, where the clock stood before the playback ended, and it
    // counts. The loop allows one reading more than expected, so a stop that comes late shows up
    // as a wrong count instead of being cut off unseen. In the creeping row the nth reading is at
    // 30000 + n - 1, which has to stay below 40000 for the count, and not the range's end, to be
    // what stops the file.
    for (int64_t at = 30000; step != ExportStep::kStop && readings <= row.most_readings; at += row.step_ms) {
      step = range.clock(heard(at).clock);
      ++readings;
    }
    EXPECT_EQ(step, ExportStep::kStop) << row.shows;
    EXPECT_EQ(readings, row.most_readings) << row.shows;
    EXPECT_TRUE(range.over()) << row.shows;
  }
}

// position_ms() gives the range's start until a reading is taken, so an old position of 45020 does
// not show as progress past the end.
TEST(ExportRange, TheProgressFollowsThePositionTaken) {
  ExportRange range(kStart, kEnd, kBeforeSeek, true);
  EXPECT_EQ(range.position_ms(), kStart);
  range.clock(heard(45020, 1).clock);  // the old position: not taken
  EXPECT_EQ(range.position_ms(), kStart);
  range.clock(heard(10000).clock);
  range.clock(heard(12500).clock);
  EXPECT_EQ(range.position_ms(), 12500);
  range.report(14000);  // ahead of the clock that decides: not taken
  EXPECT_EQ(range.position_ms(), 12500);
}

}  // namespace
