#include <gtest/gtest.h>

#include "recfeed/buffer_read_recorder.h"

#include <algorithm>
#include <string>

#include "recfeed/feed_log.h"

namespace recfeed {
namespace {

StreamSlot slot(uint32_t user, std::vector<FileRange> ranges, uint8_t ends = 0, uint8_t switches = 0) {
  StreamSlot s;
  s.present = 1;
  s.user_id = user;
  s.media_type = kMediaVideo;
  s.resource_id = 100;
  s.ranges = std::move(ranges);
  s.ends_here = ends;
  s.switch_stream = switches;
  return s;
}

StreamGroup group(uint64_t begin, std::vector<StreamSlot> slots) {
  StreamGroup g;
  g.begin = begin;
  g.slots = std::move(slots);
  return g;
}

// Reads the next reader's record as if it lay at play time `t` with
// `size` bytes; the reader's user id.
uint32_t read(BufferReadRecorder& r, uint64_t t, uint64_t size, ReadOutcome& out,
              int64_t* result = nullptr) {
  StreamReader reader;
  EXPECT_EQ(r.next_reader(reader), 0);
  int64_t got = r.read_finish(true, reader.index, t, size, out);
  if (result != nullptr) *result = got;
  return reader.slot.user_id;
}

TEST(BufferReadRecorder, NoStreamRunsMoreThanASecondAheadOfTheSlowest) {
  BufferReadRecorder r;
  r.reset({group(0, {slot(1, {{1, 0, 1000}}), slot(2, {{1, 0, 1000}})})});
  ASSERT_EQ(r.move2group(0), 0);
  ReadOutcome out;
  // Readers take turns while both stay within the lead.
  EXPECT_EQ(read(r, 500, 10, out), 1u);
  EXPECT_EQ(read(r, 0, 10, out), 2u);
  // Stream 1 reaches 1000, a second ahead of stream 2 (at 0): although it
  // is stream 1's turn, only stream 2 may read until it moves on.
  EXPECT_EQ(read(r, 1000, 10, out), 1u);
  EXPECT_EQ(read(r, 0, 10, out), 2u);
  EXPECT_EQ(read(r, 0, 10, out), 2u);
  EXPECT_EQ(read(r, 200, 10, out), 2u);
  EXPECT_EQ(r.slowest_position(), 200u);
  EXPECT_EQ(read(r, 1200, 10, out), 1u);
  // A reader in flight is not handed out twice.
  StreamReader a, b;
  ASSERT_EQ(r.next_reader(a), 0);
  EXPECT_EQ(r.next_reader(b), BufferReadRecorder::kNoReader);
}

TEST(BufferReadRecorder, ARecordPastTheSplitGapIsDroppedAndTheStreamReadsOn) {
  struct Case {
    const char* what;
    uint64_t step;
    bool dropped;
  } cases[] = {
      {"3332 ms later is the same stream", 3332, false},
      {"3333 ms later crosses a split", 3333, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The record is the last of its ranges: the stream ends with it.
    BufferReadRecorder r;
    r.reset({group(1000, {slot(1, {{1, 0, 10}}, 1, 0)})});
    r.move2group(0);
    ReadOutcome out;
    int64_t result = 0;
    read(r, 1000 + c.step, 10, out, &result);
    EXPECT_EQ(out.dropped, c.dropped);
    EXPECT_TRUE(out.ends);
    if (c.dropped) {
      EXPECT_EQ(out.previous, 1000u);
    }
    EXPECT_EQ(result, -1);  // its only stream is done: no group left
  }
  // A record stamped far away between intact ones (a damaged header) costs
  // only itself; records past a real split are each dropped up to the end
  // of the ranges, where the stream ends at its last kept position.
  struct Walk {
    const char* what;
    std::vector<uint64_t> times;  // of the records of one 40-byte range, 10 bytes each
    std::vector<bool> kept;
  } walks[] = {
      {"one damaged record", {1040, 43'201'040, 1080, 1120}, {true, false, true, true}},
      {"two damaged records in a row", {1040, 43'201'040, 86'401'040, 1120}, {true, false, false, true}},
      {"a real split", {1040, 5000, 5040, 5080}, {true, false, false, false}},
  };
  for (const Walk& w : walks) {
    SCOPED_TRACE(w.what);
    BufferReadRecorder r;
    r.reset({group(1000, {slot(1, {{1, 0, 40}}, 1, 0)})});
    r.move2group(0);
    ReadOutcome out;
    for (size_t i = 0; i < w.times.size(); ++i) {
      SCOPED_TRACE(i);
      int64_t result = 0;
      read(r, w.times[i], 10, out, &result);
      EXPECT_EQ(!out.dropped, w.kept[i]);
      const bool last = i + 1 == w.times.size();
      EXPECT_EQ(out.ends, last);
      EXPECT_EQ(result, last ? -1 : 0);
    }
    if (!w.kept.back()) {
      EXPECT_EQ(out.previous, 1040u);
    }
  }
}

// A stream that drops records past the split gap (damaged headers, or a
// real split with more records behind it in its ranges) neither holds an
// intact stream back nor reads without bound, and its drops cost at most
// two log lines: the first drop and a count where the stream ends.
TEST(BufferReadRecorder, AStreamDroppingRecordsHoldsNoOtherBack) {
  constexpr size_t kRecords = 800;  // of each stream, 10 bytes each
  constexpr size_t kAt = 50;        // where the damage begins
  constexpr uint64_t kFar = 43'200'000;
  constexpr uint32_t kMax = BufferReadRecorder::kMaxSkipped;
  struct Pattern {
    std::string what;
    std::vector<bool> damaged;  // stamped kFar later than it lies
  };
  std::vector<Pattern> patterns;
  for (const size_t run : {size_t{0}, size_t{1}, size_t{2}, size_t{100}, size_t{200}, size_t{kMax - 1},
                           size_t{kMax}, size_t{kMax + 1}, kRecords - kAt}) {
    Pattern p{"a run of " + std::to_string(run) + " far records", std::vector<bool>(kRecords, false)};
    std::fill_n(p.damaged.begin() + kAt, run, true);
    patterns.push_back(std::move(p));
  }
  {
    Pattern p{"every other record far", std::vector<bool>(kRecords, false)};
    for (size_t i = 1; i < kRecords; i += 2) p.damaged[i] = true;
    patterns.push_back(std::move(p));
  }
  for (const uint64_t spacing : {uint64_t{2}, uint64_t{20}}) {
    for (const Pattern& p : patterns) {
      SCOPED_TRACE(p.what + ", records " + std::to_string(spacing) + " ms apart");
      const auto time_of = [&](size_t i) { return 1000 + spacing * i + (p.damaged[i] ? kFar : 0); };
      // Which records of the damaged one are kept: those within the split
      // gap of the last kept one, up to kMax drops in a row, where it ends.
      std::vector<bool> want(kRecords, false);
      size_t in_row = 0, drops = 0, reads_wanted = kRecords;
      uint64_t position = 1000;
      for (size_t i = 0; i < kRecords; ++i) {
        if (time_of(i) <= position + BufferReadRecorder::kSplitGap) {
          in_row = 0;
          want[i] = true;
          position = std::max(position, time_of(i));
          continue;
        }
        ++drops;
        if (++in_row == kMax) {
          reads_wanted = i + 1;
          break;
        }
      }
      BufferReadRecorder r;
      r.reset({group(1000, {slot(1, {{1, 0, kRecords * 10}}, 1), slot(2, {{1, 0, kRecords * 10}}, 1)})});
      r.move2group(0);
      const uint64_t lines_before = g_error_lines.load();
      size_t next[3] = {0, 0, 0};
      std::vector<bool> kept(kRecords, false);
      size_t in_a_row = 0, most_in_a_row = 0;
      for (StreamReader reader; r.next_reader(reader) == 0;) {
        const uint32_t user = reader.slot.user_id;
        const size_t i = next[user]++;
        ASSERT_LT(i, kRecords);
        ReadOutcome out;
        r.read_finish(true, reader.index, user == 1 ? time_of(i) : 1000 + spacing * i, 10, out);
        if (user == 1) {
          kept[i] = !out.dropped;
          if (next[2] < kRecords) most_in_a_row = std::max(most_in_a_row, ++in_a_row);
        } else {
          in_a_row = 0;
        }
      }
      EXPECT_EQ(next[2], kRecords) << "the intact stream was not read to its end";
      EXPECT_EQ(next[1], reads_wanted);
      EXPECT_EQ(kept, want);
      // Round robin: the intact stream is read between any two reads of
      // the other while it has records.
      EXPECT_LE(most_in_a_row, 1u);
      EXPECT_EQ(g_error_lines.load() - lines_before, std::min<size_t>(drops, 2));
    }
  }
}

TEST(BufferReadRecorder, ReadersWalkTheirRangesAndGroupsFollowEachOther) {
  BufferReadRecorder r;
  r.reset({group(0, {slot(1, {{1, 0, 20}, {2, 100, 100}, {3, 40, 50}}, 0, 1)}),
           group(5000, {slot(2, {{7, 0, 10}})})});
  ASSERT_EQ(r.move2group(0), 0);
  StreamReader reader;
  ASSERT_EQ(r.next_reader(reader), 0);
  EXPECT_EQ(reader.file_id, 1u);
  EXPECT_EQ(reader.offset, 0u);
  ReadOutcome out;
  EXPECT_EQ(r.read_finish(true, reader.index, 10, 20, out), 0);
  // The empty range of file 2 is skipped.
  ASSERT_EQ(r.next_reader(reader), 0);
  EXPECT_EQ(reader.file_id, 3u);
  EXPECT_EQ(reader.offset, 40u);
  // The last record of the group reports the switch and the next group.
  EXPECT_EQ(r.read_finish(true, reader.index, 20, 10, out), 5000);
  EXPECT_TRUE(out.switches);
  EXPECT_FALSE(out.ends);
  EXPECT_EQ(r.group_index(), 1u);
  ASSERT_EQ(r.next_reader(reader), 0);
  EXPECT_EQ(reader.slot.user_id, 2u);
  EXPECT_EQ(reader.position, 5000u);
  EXPECT_EQ(r.read_finish(true, reader.index, 5000, 10, out), -1);
  EXPECT_EQ(r.next_reader(reader), BufferReadRecorder::kNoReader);
}

TEST(BufferReadRecorder, FailedReadsAreRetriedUntilTheyCannotMend) {
  struct Case {
    const char* what;
    bool permanent;
    uint32_t failures_to_end;
  } cases[] = {
      {"a passing fault is tried again, up to the limit", false, BufferReadRecorder::kMaxFailures},
      {"a bad or missing record ends the stream at once", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BufferReadRecorder r;
    r.reset({group(0, {slot(1, {{1, 0, 100}}), slot(2, {{1, 0, 100}})})});
    r.move2group(0);
    ReadOutcome out;
    read(r, 0, 10, out);  // stream 1 at 0
    for (uint32_t n = 1; n <= c.failures_to_end; ++n) {
      StreamReader reader;
      ASSERT_EQ(r.next_reader(reader), 0);
      if (reader.slot.user_id != 2) {
        r.read_finish(true, reader.index, 0, 0, out);
        ASSERT_EQ(r.next_reader(reader), 0);
      }
      ASSERT_EQ(reader.slot.user_id, 2u);
      r.read_finish(false, reader.index, 0, 0, out, c.permanent);
      EXPECT_EQ(out.ends, n == c.failures_to_end) << n;
      EXPECT_TRUE(out.dropped);
    }
    // Only stream 1 is left.
    StreamReader reader;
    ASSERT_EQ(r.next_reader(reader), 0);
    EXPECT_EQ(reader.slot.user_id, 1u);
  }
}

TEST(BufferReadRecorder, StreamsTheNextGroupDoesNotGoOnWith) {
  StreamSlot small = slot(1, {{1, 0, 10}});
  small.resource_id = 101;
  StreamSlot audio = slot(2, {{1, 0, 10}});
  audio.media_type = kMediaAudio;
  BufferReadRecorder r;
  r.reset({group(0, {slot(1, {{1, 0, 10}}), slot(2, {{1, 0, 10}}), audio}),
           group(3000, {small, audio})});
  r.move2group(0);
  EXPECT_TRUE(r.left_streams().empty());
  r.move2group(1);
  // User 1's video goes on in its other variant; user 2's camera is left out.
  auto left = r.left_streams();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].user_id, 2u);
  EXPECT_EQ(left[0].media_type, kMediaVideo);
  r.move2group(2);  // past the last group: everything is left
  EXPECT_EQ(r.left_streams().size(), 2u);
}

TEST(BufferReadRecorder, AGroupWithoutReadableStreamsIsPassedOver) {
  BufferReadRecorder r;
  r.reset({group(0, {slot(1, {})}), group(3000, {slot(2, {{1, 0, 10}})})});
  EXPECT_EQ(r.move2group(0), 0);
  StreamReader reader;
  EXPECT_EQ(r.next_reader(reader), BufferReadRecorder::kNoReader);
  EXPECT_EQ(r.advance_if_idle(), 3000);
  EXPECT_EQ(r.next_reader(reader), 0);
}

}  // namespace
}  // namespace recfeed
