// When an export's file starts and stops, from readings of the record
// clock and the feed's position reports, for a range of 10-40 s exported
// after a seek from 45 s (the clock read before the seek: 45 s, one
// anchoring).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "player/core/export_range.h"

namespace {

constexpr int64_t kStart = 10000;
constexpr int64_t kEnd = 40000;
constexpr RecordClockReading kBeforeSeek{true, 45000, true, 1, true};

enum class Kind { kClock, kReport, kPlayOver };

struct Event {
  Kind kind;
  RecordClockReading clock;  // kClock
  int64_t play_ms;           // kReport
  ExportStep expected;
};

Event heard(int64_t ms, uint32_t anchorings = 2) {
  return {Kind::kClock, {true, ms, true, anchorings, true}, 0, ExportStep::kWait};
}
Event unmastered(int64_t ms, uint32_t anchorings = 2) {
  return {Kind::kClock, {true, ms, false, anchorings, true}, 0, ExportStep::kWait};
}
// Heard, but where the recording starts on the clock is not known yet.
Event unplaced(uint32_t anchorings = 2) { return {Kind::kClock, {true, 0, true, anchorings, false}, 0, ExportStep::kWait}; }
Event report(int64_t ms) { return {Kind::kReport, {}, ms, ExportStep::kWait}; }
Event play_over() { return {Kind::kPlayOver, {}, 0, ExportStep::kWait}; }
Event operator>>(Event event, ExportStep expected) {
  event.expected = expected;
  return event;
}

struct Case {
  const char* shows;
  std::vector<Event> events;
};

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
      {"a seek that lands where the clock was: a report a little ahead shows it",
       {heard(8900, 1) >> S::kWait, report(10000) >> S::kWait, heard(9990, 1) >> S::kWait,
        heard(10000, 1) >> S::kStart}},
      {"where the recording starts on the clock is not known yet: nothing decides",
       {unplaced() >> S::kWait, report(10000) >> S::kWait, report(11000) >> S::kWait, heard(10000) >> S::kStart}},
      {"reports run ahead of the clock: while the clock is heard they decide nothing",
       {heard(9000) >> S::kWait, report(10000) >> S::kWait, heard(10000) >> S::kStart, report(40000) >> S::kWait,
        heard(39000) >> S::kGoOn, heard(40000) >> S::kStop}},
      {"no sound masters the clock: the reports decide",
       {unmastered(10500) >> S::kWait, report(9000) >> S::kWait, report(10000) >> S::kStart,
        unmastered(40500) >> S::kWait, report(39000) >> S::kGoOn, report(40000) >> S::kStop}},
      {"no sound heard yet (the clock not running): the reports decide",
       {{Kind::kClock, {false, 0, false, 1, false}, 0, S::kWait}, report(10000) >> S::kStart,
        report(41000) >> S::kStop}},
      {"the master comes back: the clock decides again",
       {heard(10000) >> S::kStart, unmastered(20000) >> S::kWait, report(21000) >> S::kGoOn,
        heard(21000, 3) >> S::kGoOn, report(40000) >> S::kWait, heard(40000, 3) >> S::kStop}},
      {"a seek back during the export goes on recording, the end then stops it",
       {heard(10000) >> S::kStart, heard(30000) >> S::kGoOn, heard(5000, 3) >> S::kGoOn,
        heard(39000, 3) >> S::kGoOn, heard(40000, 3) >> S::kStop}},
      {"a seek past the end during the export stops it",
       {heard(10000) >> S::kStart, heard(20000) >> S::kGoOn, heard(45000, 3) >> S::kStop}},
      {"a position past the end before the file started does not start it",
       {heard(41000) >> S::kWait, report(42000) >> S::kWait}},
      {"the end of the playback stops the export, once",
       {heard(10000) >> S::kStart, heard(30000) >> S::kGoOn, play_over() >> S::kStop, play_over() >> S::kWait,
        heard(30100) >> S::kWait, report(31000) >> S::kWait}},
  };
  for (const Case& c : cases) {
    ExportRange range(kStart, kEnd, kBeforeSeek);
    int index = 0;
    for (const Event& event : c.events) {
      ExportStep got = ExportStep::kWait;
      switch (event.kind) {
        case Kind::kClock: got = range.clock(event.clock); break;
        case Kind::kReport: got = range.report(event.play_ms); break;
        case Kind::kPlayOver: got = range.play_over(); break;
      }
      EXPECT_STREQ(name(got), name(event.expected)) << c.shows << ", event " << index;
      ++index;
    }
  }
}

TEST(ExportRange, TheEndOfThePlaybackBeforeTheRangeEndsItWithoutAFile) {
  ExportRange range(kStart, kEnd, kBeforeSeek);
  EXPECT_EQ(range.clock(heard(8000).clock), ExportStep::kWait);
  EXPECT_EQ(range.play_over(), ExportStep::kStop);
  EXPECT_FALSE(range.recording()) << "no file was begun";
  EXPECT_TRUE(range.over());
}

TEST(ExportRange, TheProgressFollowsThePositionTaken) {
  ExportRange range(kStart, kEnd, kBeforeSeek);
  EXPECT_EQ(range.position_ms(), kStart);
  range.clock(heard(45020, 1).clock);  // the old position: not taken
  EXPECT_EQ(range.position_ms(), kStart);
  range.clock(heard(12500).clock);
  EXPECT_EQ(range.position_ms(), 12500);
  range.report(14000);  // ahead of the clock that decides: not taken
  EXPECT_EQ(range.position_ms(), 12500);
}

}  // namespace
