#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "recfeed/index_manager.h"
#include "recfeed/layout_timeline.h"

namespace recfeed {
namespace {

struct Entry {
  uint64_t time;
  uint32_t file_id = 1;
  uint64_t offset = 0;
  uint8_t end = 0;
};

void add_stream(StreamIndexMap& index, StreamKey key, const std::vector<Entry>& entries) {
  auto& stream = index[key];
  for (const Entry& e : entries) {
    IndexEntry entry;
    entry.file_id = e.file_id;
    entry.offset = e.offset;
    entry.end = e.end != 0 ? 1 : 0;
    stream.add(e.time, entry);
  }
  stream.settle();
}

// Entries every `step` ms over [begin, end].
std::vector<Entry> every(uint64_t begin, uint64_t end, uint64_t step = 1000) {
  std::vector<Entry> out;
  for (uint64_t t = begin; t <= end; t += step) out.push_back({t, 1, t});
  return out;
}

std::vector<Entry> join(std::vector<Entry> a, const std::vector<Entry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const StreamKey kVideo{7, kMediaVideo, 100};

// How often a stop mark is written in a row, and how far apart in time.
const std::pair<int, uint64_t> kCopies[] = {{1, 0}, {2, 0}, {2, 20}, {3, 0}, {3, 20}};

// Failures so far in the running test: a table counts its failed rows.
int failures() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

TEST(LayoutTimeline, SectionsSplitAtGapsAndEndMarksAndKeepShortOnes) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::vector<std::pair<uint64_t, uint64_t>> sections;
  } cases[] = {
      {"a 10 s gap splits", join(every(0, 10000), every(20000, 30000)),
       {{0, 10000}, {20000, 30000}}},
      {"a gap of 3333 ms splits", {{0}, {2000}, {5333}, {7000}}, {{0, 2000}, {5333, 7000}}},
      {"a gap of 3332 ms does not", {{0}, {2000}, {5332}, {7000}}, {{0, 7000}}},
      {"1000 ms or less stays", {{0}, {1000}}, {{0, 1000}}},
      {"so does a lone record", join(every(0, 2000), {{6000}}), {{0, 2000}, {6000, 6000}}},
      {"an end mark closes at its time; later entries open a new section",
       {{0}, {1000}, {1500, 1, 0, 1}, {2000}, {3000}, {4000}}, {{0, 1500}, {2000, 4000}}},
      {"end marks before any start are skipped", {{0, 1, 0, 1}, {100}, {1500}}, {{100, 1500}}},
      {"a single entry is a stream of its own", {{0}}, {{0, 0}}},
      {"so is one after a lone stop mark", {{0, 1, 0, 1}, {500}}, {{500, 500}}},
      {"a lone stop mark is none", {{0, 1, 0, 1}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StreamIndexMap index;
    add_stream(index, kVideo, c.entries);
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const StreamSection& s : LayoutTimeline::find_streams(index)) {
      EXPECT_EQ(s.cut_begin, s.begin);
      got.emplace_back(s.begin, s.end);
    }
    EXPECT_EQ(got, c.sections);
  }
}

// Streams over [0, 6500], [400, 9000] and [5000, 12000].
StreamIndexMap three_cameras() {
  StreamIndexMap index;
  add_stream(index, {1, kMediaVideo, 100}, join(every(0, 6000), {{6500, 1, 6500}}));
  add_stream(index, {2, kMediaVideo, 100}, every(400, 9000, 200));
  add_stream(index, {3, kMediaVideo, 100}, every(5000, 12000));
  return index;
}

TEST(LayoutTimeline, GroupsCutTheTimeAxisWhereTheActiveStreamsChange) {
  auto groups = LayoutTimeline::build_section_groups(LayoutTimeline::find_streams(three_cameras()));
  struct Member {
    uint32_t user;
    uint64_t cut_begin, end;
    uint8_t ends_here;
    bool operator==(const Member&) const = default;
  };
  struct Expected {
    uint64_t begin, end;
    std::vector<Member> members;
  } expected[] = {
      // 6500 < 5000 + 2000: user 1 ends in the first group with its own end.
      {0, 5000, {{1, 0, 6500, 1}, {2, 400, 5000, 0}}},
      {5000, 9000, {{3, 5000, 9000, 0}, {2, 5000, 9000, 1}}},
      {9000, 12000, {{3, 9000, 12000, 1}}},
  };
  ASSERT_EQ(groups.size(), std::size(expected));
  for (size_t i = 0; i < groups.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(groups[i].begin, expected[i].begin);
    EXPECT_EQ(groups[i].end, expected[i].end);
    std::vector<Member> got;
    for (const auto& m : groups[i].members) {
      got.push_back({m.section.key.user_id, m.section.cut_begin, m.section.end, m.ends_here});
    }
    EXPECT_EQ(got, expected[i].members);
  }
}

// Sections at the top of the time range: the group joins and end slacks
// must not wrap round, and building ends (it used to make the same group
// for ever).
TEST(LayoutTimeline, GroupsOfSectionsAtTheTopOfTheTimeRange) {
  constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
  StreamIndexMap index;
  add_stream(index, {1, kMediaVideo, 100}, join(every(kTop - 10000, kTop - 1000), {{kTop}}));
  add_stream(index, {2, kMediaVideo, 100}, join(every(kTop - 2500, kTop - 1000, 500), {{kTop - 1}}));
  auto groups = LayoutTimeline::build_section_groups(LayoutTimeline::find_streams(index));
  ASSERT_GE(groups.size(), 2u);
  EXPECT_LE(groups.size(), 4u);
  EXPECT_EQ(groups[0].begin, kTop - 10000);
  EXPECT_EQ(groups[0].end, kTop - 2500);
  EXPECT_EQ(groups[1].begin, kTop - 2500);
  for (const auto& g : groups) EXPECT_LE(g.begin, g.end);
}

TEST(LayoutTimeline, FileRangesFollowTheEntriesOfTheMember) {
  StreamIndexMap index;
  add_stream(index, kVideo,
             {{0, 1, 0}, {1000, 1, 100}, {2000, 2, 0}, {3000, 2, 50}, {4000, 2, 90}});
  auto lengths = [](uint64_t first, uint64_t second) {
    return [=](const StreamKey&, uint32_t file_id, uint64_t& length) {
      uint64_t value = file_id == 1 ? first : second;
      if (value == 0) return false;
      length = value;
      return true;
    };
  };
  struct Case {
    const char* what;
    uint64_t cut_begin, end, first_length;
    std::vector<FileRange> ranges;
  } cases[] = {
      {"whole stream over two files", 0, 4000, 150, {{1, 0, 150}, {2, 0, 120}}},
      {"starts at the entry before the cut, ends at the next entry's offset", 1500, 3000, 150,
       {{1, 100, 150}, {2, 0, 90}}},
      {"a file missing from the listing ends at its last entry", 0, 4000, 0,
       {{1, 0, 100}, {2, 0, 120}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StreamSection member{kVideo, 0, c.cut_begin, c.end};
    EXPECT_EQ(LayoutTimeline::find_files_for_stream_section(index, member,
                                                            lengths(c.first_length, 120)),
              c.ranges);
  }
  StreamSection missing{{9, 1, 1}, 0, 0, 1000};
  EXPECT_TRUE(LayoutTimeline::find_files_for_stream_section(index, missing, lengths(1, 1)).empty());
}

// A file whose recorder's clock stepped back holds records that go back in
// time at some offset. With the file order, its ranges read every record
// once, in time order, whatever the step; without it (and for a file whose
// times go on with its offsets) a range runs to the next entry's record or
// the file's end.
TEST(LayoutTimeline, AFileWhoseClockSteppedBackIsReadInTimeOrder) {
  const auto length_of = [](uint64_t length) {
    return [=](const StreamKey&, uint32_t, uint64_t& out) {
      out = length;
      return true;
    };
  };
  {
    // Records every 40 ms at offsets 0, 100, ...; 100 ms back at the fifth.
    StreamIndexMap index;
    add_stream(index, kVideo,
               {{0, 1, 0}, {40, 1, 100}, {80, 1, 200}, {120, 1, 300}, {60, 1, 400}, {100, 1, 500},
                {140, 1, 600}, {180, 1, 700}});
    const StreamSection member{kVideo, 0, 0, 180};
    const LayoutTimeline::FileOrder order = LayoutTimeline::file_order(index);
    const std::vector<FileRange> want = {{1, 0, 200},   {1, 400, 500}, {1, 200, 300},
                                         {1, 500, 600}, {1, 300, 400}, {1, 600, 800}};
    EXPECT_EQ(LayoutTimeline::find_files_for_stream_section(index, member, length_of(800), &order), want);
    EXPECT_EQ(LayoutTimeline::find_files_for_stream_section(index, member, length_of(800)),
              (std::vector<FileRange>{{1, 0, 800}}));
  }
  // Generated: 200 records 40 ms apart, the clock stepped back (0: not at
  // all) at a quarter, half or three quarters of the file, or there where
  // the stream goes on in its second file (the two files' records then
  // overlap in time). Each range carries the run its records belong to: 1
  // from the step on.
  constexpr size_t kRecords = 200;
  constexpr uint64_t kBase = 1'000'000;
  for (const uint64_t back : {uint64_t{0}, uint64_t{200}, uint64_t{400}, uint64_t{1000}, uint64_t{40000}}) {
    for (const size_t at : {kRecords / 4, kRecords / 2, 3 * kRecords / 4}) {
      // The stream's second file: none, from the step on, or from records
      // after it (the first file steps back inside), so soon after it that
      // the second file begins before the first run's end where it can.
      for (const int second : {0, 1, 2}) {
        const size_t second_from =
            second == 0 ? kRecords
                        : second == 1 ? at : at + std::max<size_t>(1, std::min<size_t>((kRecords - at) / 2, back / 80));
        SCOPED_TRACE(std::to_string(back) + " ms back at record " + std::to_string(at) +
                     (second == 1 ? ", the second file's first" : second == 2 ? ", a second file after it" : ""));
        std::vector<Entry> entries;
        std::map<std::pair<uint32_t, uint64_t>, std::pair<uint64_t, uint32_t>> record_at;  // time, run
        for (size_t i = 0; i < kRecords; ++i) {
          const uint64_t t = kBase + i * 40 - (i >= at ? back : 0);
          const uint32_t file = i >= second_from ? 2 : 1;
          const uint64_t offset = (i >= second_from ? i - second_from : i) * 100;
          entries.push_back({t, file, offset});
          record_at[{file, offset}] = {t, back != 0 && i >= at ? 1 : 0};
        }
        StreamIndexMap index;
        add_stream(index, kVideo, entries);
        const LayoutTimeline::FileOrder order = LayoutTimeline::file_order(index);
        const LayoutTimeline::RunStarts runs = LayoutTimeline::run_starts(order);
        std::map<std::pair<uint32_t, uint64_t>, int> reads;
        for (const StreamSection& section : LayoutTimeline::find_streams(index)) {
          const auto ranges = LayoutTimeline::find_files_for_stream_section(
              index, section, length_of(kRecords * 100), &order, &runs);
          if (back == 0) {
            EXPECT_EQ(ranges, LayoutTimeline::find_files_for_stream_section(index, section, length_of(kRecords * 100)))
                << "a file whose times rise is read as without its order";
          }
          uint64_t last = 0;
          for (const FileRange& range : ranges) {
            for (auto it = record_at.lower_bound({range.file_id, range.begin});
                 it != record_at.end() && it->first.first == range.file_id && it->first.second < range.end; ++it) {
              ++reads[it->first];
              const auto [t, run] = it->second;
              EXPECT_GE(t, last) << "record at " << it->first.second << " read out of time order";
              EXPECT_GE(t, section.begin);
              EXPECT_LE(t, section.end);
              EXPECT_EQ(range.run, run) << "record " << it->first.first << ":" << it->first.second;
              last = t;
            }
          }
        }
        for (const auto& [place, t] : record_at) EXPECT_EQ(reads[place], 1) << "record " << place.first << ":" << place.second;
        // A group change cuts a section (at every eighth of it here): each
        // piece's records are read in time order, each range with its run's
        // records only. What a piece reads past its end is the next piece's
        // and is dropped as it is read, but a file that steps back later
        // holds the other run's records after those, at times inside the
        // piece: they are not read with it.
        for (const StreamSection& section : LayoutTimeline::find_streams(index)) {
          for (int eighth = 1; eighth < 8; ++eighth) {
            const uint64_t cut = section.begin + (section.end - section.begin) * static_cast<uint64_t>(eighth) / 8;
            for (const StreamSection& piece : {StreamSection{section.key, section.begin, section.begin, cut},
                                               StreamSection{section.key, section.begin, cut, section.end}}) {
              SCOPED_TRACE("the piece [" + std::to_string(piece.cut_begin - kBase) + ", " +
                           std::to_string(piece.end - kBase) + "]");
              uint64_t last = 0;
              for (const FileRange& range : LayoutTimeline::find_files_for_stream_section(
                       index, piece, length_of(kRecords * 100), &order, &runs)) {
                for (auto it = record_at.lower_bound({range.file_id, range.begin});
                     it != record_at.end() && it->first.first == range.file_id && it->first.second < range.end; ++it) {
                  const auto [t, run] = it->second;
                  if (t > piece.end) continue;  // the next piece's, dropped as read
                  EXPECT_GE(t, last) << "record " << it->first.first << ":" << it->first.second << " read out of time order";
                  EXPECT_EQ(range.run, run) << "record " << it->first.first << ":" << it->first.second;
                  last = t;
                }
              }
            }
          }
        }
      }
    }
  }
}

// A stop mark ends what its stream recorded since it started: the run's
// records before the mark in file order, whatever their times. A clock that
// stepped back inside the run stamps the mark (written last) earlier than
// the records before the step. Those past the mark's time were dropped
// when the section they made of their own, from the first of them to the
// last, was too short to keep: they now end the mark's section; longer
// ones, or ones a restart closer than the section gap goes on with, still
// make their own, and every record of the stream is read. Generated:
// stints of records 20 ms apart, each ended by a stop mark at its last
// record's time (or 20 ms after), the clock stepped back (0: not at all)
// by every quarter second up to 11 s, and by every millisecond where what
// lies past the mark spans just over a section's shortest from the mark,
// at a quarter, half or three quarters of a stint, the
// stream going on in its second file there or not; alone, a stepped stint
// stopped mid-file and restarted later, or a plain stint before a stepped
// restart. A camera stream that never stepped runs beside, its sections as
// its times make them. A stop is often written twice or more: each stint's
// mark is written once, twice or three times in a row, the repeats at the
// first's time or each 20 ms after the one before, and the stream's
// sections are those of the single mark (repeats amid the tail once ended
// it there, and what lay past them was dropped). Copies written 0.5 s to
// 10 s apart put another run's records (the restart's, the tail's) between
// them in time: a copy ends nothing there either. A short stint stepped
// back far leaves a stretch of 0.25 s to 1 s lying 3.3 s to 60 s past the
// rest; it is a section of its own, however short, as every stretch is.
TEST(LayoutTimeline, AStopMarkEndsWhatItsRunRecordedBeforeIt) {
  constexpr uint64_t kBase = 1'000'000;
  const StreamKey sound{7, kMediaAudio, 0};
  struct Stint {
    uint64_t begin;  // after the stint before ends
    uint64_t length;
    bool stepped;
  };
  struct Shape {
    const char* what;
    std::vector<Stint> stints;
    bool far = false;  // stepped back past the stint's length, by 3.3 s to 60 s more
  };
  const Shape shapes[] = {
      {"one stint", {{0, 12000, true}}},
      {"a stepped stint restarted 0.5 s after its last record", {{0, 6000, true}, {500, 6000, false}}},
      {"a stepped stint restarted 5 s after its last record", {{0, 6000, true}, {5000, 6000, false}}},
      {"a stepped restart 4 s after a stint", {{0, 4000, false}, {4000, 6000, true}}},
      {"a stepped restart 12 s after a stint", {{0, 4000, false}, {12000, 6000, true}}},
      {"a 1 s stint stepped far", {{0, 1000, true}}, true},
      {"a 4 s stint stepped far", {{0, 4000, true}}, true},
      {"a 1 s stint stepped far, restarted 5 s after its last record", {{0, 1000, true}, {5000, 2000, false}}, true},
  };
  // Where the step goes on (the same file or the second), and how often
  // each stint's stop mark is written, how far apart.
  struct Writing {
    bool second_file;
    int copies;
    uint64_t apart;
  };
  std::vector<Writing> writings;
  // Copies far apart in time, with another run's records between them.
  const std::pair<int, uint64_t> far_copies[] = {{2, 500}, {2, 2500}, {3, 2500}, {2, 5000}, {2, 10000}};
  for (const bool second_file : {false, true}) {
    for (const auto& [copies, apart] : kCopies) writings.push_back({second_file, copies, apart});
    for (const auto& [copies, apart] : far_copies) writings.push_back({second_file, copies, apart});
  }
  std::map<std::pair<int, uint64_t>, std::pair<size_t, size_t>> tally;  // by copies, apart: rows, failed
  using Sections = std::vector<std::pair<uint64_t, uint64_t>>;
  // Times apart by less than the section gap, as one section each; the
  // stop mark ends the last that begins before it at its own time.
  const auto stretches = [](std::vector<uint64_t> times, uint64_t stop) {
    std::sort(times.begin(), times.end());
    Sections out;
    for (uint64_t t : times) {
      if (out.empty() || t - out.back().second >= LayoutTimeline::kSectionGap) {
        out.emplace_back(t, t);
      } else {
        out.back().second = t;
      }
    }
    for (auto s = out.rbegin(); s != out.rend(); ++s) {
      if (s->first > stop) continue;
      s->second = std::max(s->second, stop);
      break;
    }
    return out;
  };
  for (const Shape& shape : shapes) {
    for (const int quarter : {1, 2, 3}) {
      // Every quarter second, and every millisecond around the step that
      // leaves past the mark's time a run just over a section's shortest
      // measured from the mark, and no longer from its own first record.
      std::vector<uint64_t> backs;
      for (uint64_t back = 0; back <= 11000 && !shape.far; back += 250) backs.push_back(back);
      for (const Stint& stint : shape.stints) {
        if (!stint.stepped) continue;
        if (shape.far) {
          for (const uint64_t beyond : {3340, 3400, 5000, 12000, 30000, 60000}) backs.push_back(stint.length + beyond);
          continue;
        }
        const size_t n = stint.length / 20 + 1;
        const uint64_t band = LayoutTimeline::kShortestSection + (n - n * quarter / 4) * 20;
        for (uint64_t back = band - 20; back <= band + 60; ++back) backs.push_back(back);
      }
      for (const uint64_t back : backs) {
        for (const uint64_t mark_after : {uint64_t{0}, uint64_t{20}}) {
          for (const auto& [second_file, copies, apart] : writings) {
            // Copies far apart: every second of steps (the far shapes' all).
            if (apart >= 500 && !shape.far && back % 1000 != 0) continue;
            const std::string what = std::string(shape.what) + ", " + std::to_string(back) + " ms back at " +
                                     std::to_string(quarter) + "/4" + (second_file ? " into the second file" : "") +
                                     ", the mark " + std::to_string(mark_after) + " ms after the last record" +
                                     (copies == 1 ? "" : ", written " + std::to_string(copies) + " times " +
                                                             std::to_string(apart) + " ms apart");
            SCOPED_TRACE(what);
            const int failures_before = failures();
            std::vector<Entry> entries;
            std::map<std::pair<uint32_t, uint64_t>, uint64_t> record_at;  // place -> time
            Sections want;
            uint32_t file = 1;
            uint64_t offset = 0;
            uint64_t stint_begin = kBase;
            uint64_t last = 0;  // of the stint before
            std::vector<uint64_t> carried;  // its records past its stop mark
            bool overlap = false;
            std::vector<std::vector<uint64_t>> stint_times;
            std::vector<uint64_t> marks;
            for (const Stint& stint : shape.stints) {
              if (last != 0) stint_begin = last + stint.begin;
              const size_t n = stint.length / 20 + 1;
              const size_t at = n * quarter / 4;
              std::vector<uint64_t> times;
              for (size_t i = 0; i < n; ++i) {
                if (stint.stepped && i == at && second_file) {
                  ++file;
                  offset = 0;
                }
                const uint64_t t = stint_begin + i * 20 - (stint.stepped && i >= at ? back : 0);
                entries.push_back({t, file, offset});
                record_at[{file, offset}] = t;
                offset += 100;
                times.push_back(t);
              }
              const uint64_t mark = times.back() + mark_after;
              for (int copy = 0; copy < copies; ++copy) {
                entries.push_back({mark + copy * apart, file, offset, 1});
                offset += 100;
              }
              if (last != 0 && *std::min_element(times.begin(), times.end()) <= last) overlap = true;
              last = std::max(*std::max_element(times.begin(), times.end()), mark);
              stint_times.push_back(times);
              marks.push_back(mark);
            }
            for (size_t k = 0; k < stint_times.size(); ++k) {
              const std::vector<uint64_t>& times = stint_times[k];
              const uint64_t mark = marks[k];
              // What the stint recorded past its mark's time ends with the
              // mark when it would make a section too short to keep, from
              // its first record past the mark to its last; longer, it is
              // read as records after the stop, which no mark ends, and so
              // is it when a restart closer than the section gap goes on
              // with it.
              const uint64_t latest = *std::max_element(times.begin(), times.end());
              uint64_t first_past = latest;
              for (uint64_t t : times) {
                if (t > mark) first_past = std::min(first_past, t);
              }
              const bool restart_near =
                  k + 1 < stint_times.size() &&
                  *std::min_element(stint_times[k + 1].begin(), stint_times[k + 1].end()) - latest <
                      LayoutTimeline::kSectionGap;
              const bool carry =
                  latest > mark && (latest - first_past > LayoutTimeline::kShortestSection || restart_near);
              std::vector<uint64_t> closed = carried;
              carried.clear();
              for (uint64_t t : times) (carry && t > mark ? carried : closed).push_back(t);
              for (const auto& s : stretches(closed, mark)) want.push_back(s);
            }
            if (!carried.empty()) {
              for (const auto& s : stretches(carried, 0)) want.push_back(s);
            }
            // Stints whose times overlap make no separate sections: not
            // what this table is about.
            if (overlap) continue;
            ++tally[{copies, apart}].first;
            StreamIndexMap index;
            add_stream(index, sound, entries);
            add_stream(index, kVideo, join(every(kBase, kBase + 20000, 40), {{kBase + 20000, 1, kBase + 20000 + 40, 1}}));
            std::map<StreamKey, Sections> got;
            const std::vector<StreamSection> sections = LayoutTimeline::find_streams(index);
            for (const StreamSection& section : sections) got[section.key].emplace_back(section.begin, section.end);
            EXPECT_EQ(got[sound], want);
            EXPECT_EQ(got[kVideo], (Sections{{kBase, kBase + 20000}}));

            // Every record in a group's member of its stream. (A record at a
            // group's cut is read by the members on both sides of it.)
            const LayoutTimeline::FileOrder order = LayoutTimeline::file_order(index);
            const LayoutTimeline::RunStarts runs = LayoutTimeline::run_starts(order);
            const auto length_of = [&](const StreamKey&, uint32_t file_id, uint64_t& length) {
              length = order.at(sound).at(file_id).back().first + 100;
              return true;
            };
            std::map<std::pair<uint32_t, uint64_t>, int> reads;
            for (const SectionGroup& group : LayoutTimeline::build_section_groups(sections)) {
              for (const SectionMember& member : group.members) {
                if (member.section.key != sound) continue;
                for (const FileRange& range : LayoutTimeline::find_files_for_stream_section(
                         index, member.section, length_of, &order, &runs)) {
                  for (auto it = record_at.lower_bound({range.file_id, range.begin});
                       it != record_at.end() && it->first.first == range.file_id && it->first.second < range.end;
                       ++it) {
                    ++reads[it->first];
                  }
                }
              }
            }
            size_t unread = 0;
            for (const auto& [place, t] : record_at) unread += reads[place] == 0 ? 1 : 0;
            EXPECT_EQ(unread, 0u) << "of " << record_at.size() << " records";
            tally[{copies, apart}].second += failures() > failures_before ? 1 : 0;
          }
        }
      }
    }
  }
  for (const auto& [copies, rows] : tally) {
    std::printf("stop marks written %d times %llu ms apart: %zu of %zu rows failed\n", copies.first,
                static_cast<unsigned long long>(copies.second), rows.second, rows.first);
  }
}

// A restart soon after a stop mark is written after it: the stream went
// on, and the stepped run's records past the mark's time are no short
// remnant for the mark to keep. The mark ends its section at its own time
// and those records go on with the restart's (sections as their times make
// them); the mark's section once stretched over the restart's first records
// and closed after the run's last, dropping the rest of a restart that
// lasts no longer than a section can. Generated: a 6 s stint stepped back
// at three quarters far enough to leave records past the mark, in one file
// or two, restarted every 30 ms from just after the mark to past the
// run's last record, in the same file or the next, for 1 s or 3 s. The mark
// is written once, twice or three times in a row (at its time or each
// 20 ms after the one before, the restart after the last): the sections
// are the single mark's.
TEST(LayoutTimeline, ARestartAfterAStopMarkGoesOnWithTheRunPastIt) {
  constexpr uint64_t kBase = 1'000'000;
  const StreamKey sound{7, kMediaAudio, 0};
  using Sections = std::vector<std::pair<uint64_t, uint64_t>>;
  constexpr size_t kRecords = 301;  // 6 s, 20 ms apart
  constexpr size_t kAt = 3 * kRecords / 4;
  // The restart in the same file or the next, and how often the mark is
  // written before it.
  struct Restart {
    bool new_file;
    int copies;
    uint64_t apart;
  };
  std::vector<Restart> restarts;
  for (const bool new_file : {false, true}) {
    for (const auto& [copies, apart] : kCopies) restarts.push_back({new_file, copies, apart});
  }
  std::map<int, std::pair<size_t, size_t>> tally;  // by copies of the mark: rows, failed
  for (const uint64_t back : {uint64_t{1600}, uint64_t{2000}, uint64_t{2530}, uint64_t{3000}}) {
    for (const bool stint_split : {false, true}) {
      for (const auto& [new_file, copies, apart] : restarts) {
        for (const uint64_t restart_length : {uint64_t{1000}, uint64_t{3000}}) {
          const uint64_t mark = kBase + (kRecords - 1) * 20 - back;
          const uint64_t latest = kBase + (kAt - 1) * 20;
          for (uint64_t after = 10 + (copies - 1) * apart; mark + after <= latest + 300; after += 30) {
            SCOPED_TRACE(std::to_string(back) + " ms back" + (stint_split ? " into the second file" : "") +
                         (copies == 1 ? "" : ", the mark written " + std::to_string(copies) + " times " +
                                                 std::to_string(apart) + " ms apart") +
                         ", restarted " + std::to_string(after) + " ms after the mark" +
                         (new_file ? " in a new file" : "") + " for " + std::to_string(restart_length) + " ms");
            const int failures_before = failures();
            std::vector<Entry> entries;
            uint32_t file = 1;
            uint64_t offset = 0;
            std::vector<uint64_t> times;
            for (size_t i = 0; i < kRecords; ++i) {
              if (stint_split && i == kAt) {
                ++file;
                offset = 0;
              }
              const uint64_t t = kBase + i * 20 - (i >= kAt ? back : 0);
              entries.push_back({t, file, offset});
              offset += 100;
              times.push_back(t);
            }
            for (int copy = 0; copy < copies; ++copy) {
              entries.push_back({mark + copy * apart, file, offset, 1});
              offset += 100;
            }
            if (new_file) {
              ++file;
              offset = 0;
            }
            std::vector<uint64_t> later;  // past the mark's time, the run's and the restart's
            for (uint64_t t : times) {
              if (t > mark) later.push_back(t);
            }
            for (uint64_t t = mark + after; t <= mark + after + restart_length; t += 20) {
              entries.push_back({t, file, offset});
              offset += 100;
              later.push_back(t);
            }
            std::sort(later.begin(), later.end());
            Sections want{{kBase, mark}};
            uint64_t begin = later.front();
            for (size_t i = 1; i <= later.size(); ++i) {
              if (i < later.size() && later[i] - later[i - 1] < LayoutTimeline::kSectionGap) continue;
              want.emplace_back(begin, later[i - 1]);
              if (i < later.size()) begin = later[i];
            }
            StreamIndexMap index;
            add_stream(index, sound, entries);
            Sections got;
            for (const StreamSection& section : LayoutTimeline::find_streams(index)) {
              got.emplace_back(section.begin, section.end);
            }
            EXPECT_EQ(got, want);
            ++tally[copies].first;
            tally[copies].second += failures() > failures_before ? 1 : 0;
          }
        }
      }
    }
  }
  for (const auto& [copies, rows] : tally) {
    std::printf("stop marks written %d times before a restart: %zu of %zu rows failed\n", copies, rows.second,
                rows.first);
  }
}

// A stop mark far on in time, after a stepped run's late mark: written
// right after it (nothing of the stream between), it is a copy of that stop
// and ends nothing, and the run's short tail past the mark stays in the
// mark's section, as it does when the later mark lies a section gap or more
// on; written in a file before and closer, it is another run's stop and
// ends the section that tail begins. Either way every record of the run is
// in a section, the short stint's own included. Generated: a 500 ms stint
// stepped back 300 ms at three quarters, the later mark every few seconds
// on.
TEST(LayoutTimeline, AFarMarkAfterALateStopEndsOnlyWhatItStopped) {
  constexpr uint64_t kBase = 1'000'000;
  const StreamKey sound{7, kMediaAudio, 0};
  using Sections = std::vector<std::pair<uint64_t, uint64_t>>;
  for (uint64_t far = 1000; far <= 20000; far += 1500) {
    for (const bool file_before : {false, true}) {
      SCOPED_TRACE(std::to_string(far) + " ms on" + (file_before ? ", in a file before" : ""));
      std::vector<Entry> entries;
      for (uint64_t i = 0; i <= 25; ++i) {
        entries.push_back({kBase + i * 20 - (i >= 19 ? 300 : 0), 2, i * 100});
      }
      const uint64_t mark = kBase + 25 * 20 - 300;
      entries.push_back({mark, 2, 2600, 1});
      const uint64_t last = kBase + 18 * 20;
      entries.push_back({last + far, file_before ? 1u : 3u, 0, 1});
      StreamIndexMap index;
      add_stream(index, sound, entries);
      Sections got;
      for (const StreamSection& section : LayoutTimeline::find_streams(index)) {
        got.emplace_back(section.begin, section.end);
      }
      EXPECT_EQ(got, file_before && far < LayoutTimeline::kSectionGap ? (Sections{{kBase, mark}, {mark + 20, last + far}})
                                                                      : (Sections{{kBase, last}}));
    }
  }
}

// A stretch of 1 s or less is real recording: it is a section, and the
// groups hold it (a group gathers what begins within a second of its first,
// so a section ending inside that second once stopped the building).
// Generated: a sound stretch of 0 ms (one record) to 1 s placed before,
// across and after a camera's 6 s, alone, stopped and restarted 300 ms
// later, or with another stretch 5 s later. Every sound record is read by
// a member of its stream, no group holds a stream twice, and the groups
// run in order.
TEST(LayoutTimeline, AShortStretchHasAPlaceInTheGroups) {
  constexpr uint64_t kBase = 1'000'000;
  const StreamKey sound{9, kMediaAudio, 0};
  for (const uint64_t length : {uint64_t{0}, uint64_t{20}, uint64_t{500}, uint64_t{980}, uint64_t{1000}}) {
    for (const int64_t at : {-1500, -500, 0, 300, 999, 1000, 2500, 5800, 6500, 20000}) {
      for (const uint64_t next : {uint64_t{0}, uint64_t{300}, uint64_t{5000}}) {
        if (length == 0 && next == 0) continue;  // one record alone makes no stream
        SCOPED_TRACE(std::to_string(length) + " ms at " + std::to_string(at) + " ms, then " + std::to_string(next));
        std::vector<Entry> entries;
        std::map<std::pair<uint32_t, uint64_t>, uint64_t> record_at;
        uint64_t offset = 0;
        const uint64_t begin = static_cast<uint64_t>(static_cast<int64_t>(kBase) + at);
        const auto record = [&](uint64_t t) {
          entries.push_back({t, 1, offset});
          record_at[{1, offset}] = t;
          offset += 100;
        };
        for (uint64_t t = begin; t <= begin + length; t += 20) record(t);
        if (next == 300) {
          entries.push_back({begin + length, 1, offset, 1});
          offset += 100;
        }
        if (next != 0) {
          for (uint64_t t = begin + length + next; t <= begin + length + next + 2000; t += 20) record(t);
        }
        StreamIndexMap index;
        add_stream(index, sound, entries);
        add_stream(index, kVideo, every(kBase, kBase + 6000, 40));
        const std::vector<StreamSection> sections = LayoutTimeline::find_streams(index);
        for (const auto& [place, t] : record_at) {
          EXPECT_TRUE(std::any_of(sections.begin(), sections.end(), [&](const StreamSection& s) {
            return s.key == sound && s.begin <= t && t <= s.end;
          })) << "record at " << t << " in no section";
        }
        const auto length_of = [&](const StreamKey&, uint32_t, uint64_t& out) {
          out = offset + 100;
          return true;
        };
        std::map<std::pair<uint32_t, uint64_t>, int> reads;
        uint64_t last_end = 0;
        for (const SectionGroup& group : LayoutTimeline::build_section_groups(sections)) {
          EXPECT_LE(last_end, group.begin);
          EXPECT_LT(group.begin, group.end);
          last_end = group.end;
          std::map<StreamKey, int> members;
          for (const SectionMember& member : group.members) {
            EXPECT_EQ(++members[member.section.key], 1) << stream_key_text(member.section.key) << " twice";
            if (member.section.key != sound) continue;
            for (const FileRange& range :
                 LayoutTimeline::find_files_for_stream_section(index, member.section, length_of)) {
              for (auto it = record_at.lower_bound({range.file_id, range.begin});
                   it != record_at.end() && it->first.second < range.end; ++it) {
                ++reads[it->first];
              }
            }
          }
        }
        size_t unread = 0;
        for (const auto& [place, t] : record_at) unread += reads[place] == 0 ? 1 : 0;
        EXPECT_EQ(unread, 0u) << "of " << record_at.size() << " records";
      }
    }
  }
}

SliderWindow window_of(std::initializer_list<StreamKey> keys) {
  SliderWindow w;
  for (const StreamKey& k : keys) {
    StreamSlot slot;
    slot.present = 1;
    slot.user_id = k.user_id;
    slot.media_type = k.media_type;
    slot.resource_id = k.resource_id;
    if ((k.media_type == kMediaVideo && k.resource_id == 100) || k.media_type == kMediaDocument) {
      w.a = slot;
    } else if (k.media_type == kMediaVideo) {
      w.b = slot;
    } else {
      w.c = slot;
    }
  }
  return w;
}

// Stepped layouts whose stints overlap in time, their stop marks written
// once or more, where a record is stamped exactly at the time of the first
// mark met after a section closed past its late mark (or after a repeat
// passed over): sections used to end at that mark, so the record was kept
// though what it begins is too short to keep. Each row is a stream in file
// order: "a..b@f:o1-o2(n)" n records 20 ms apart from a to b in file f at
// offsets o1 to o2 (100 apart), "Mt@f:o" a stop mark; times relative to a
// base. The record named must lie in one of the stream's sections.
TEST(LayoutTimeline, ARecordStampedAtAStopMarksTimeAfterALateStopIsKept) {
  constexpr int64_t kBase = 10'000'000;
  const StreamKey sound{7, kMediaAudio, 0};
  struct Case {
    const char* layout;
    long long time;  // of the record to keep, relative to kBase
    uint32_t file;
    uint64_t offset;
  };
  const Case cases[] = {
      {"516..536@1:0-100(2) 25..65@2:0-200(3) M452@2:300 M-48@2:400 3252..3792@2:500-3200(28) 2537..2757@2:3300-4400(12) M2777@2:4500 M7777@2:4600 M12777@2:4700 17777..18017@3:0-1200(13) 16182..16942@4:0-3800(39) M16942@4:3900 M56942@4:4000 56942..57942@4:4100-9100(51) M57942@4:9200 M57962@4:9300 M57962@4:9400 M62962@4:9500 M67962@4:9600",
       56942, 4, 4100},
      {"323..703@1:0-1900(20) -689..-309@2:0-1900(20) M484@2:2000 M5484@2:2100 M5984@2:2200 5994..6914@3:0-4600(47) 434..474@4:0-200(3) M5474@4:300 -3589526..-3589526@4:400-400(1) M10474@4:500 5474..5594@4:600-1200(7) -3594386..-3594346@4:1300-1500(3) M-3594346@4:1600",
       5474, 4, 600},
      {"578..878@1:0-1500(16) -786..-86@1:1600-5100(36) M4914@1:5200 6914..7634@1:5300-8900(37) 5370..6610@1:9000-15200(63) M6610@1:15300 M11610@1:15400 M11630@1:15500 11610..12610@1:15600-20600(51) M52610@1:20700 M52630@1:20800 M52650@1:20900 M52650@1:21000 M52650@2:0",
       11610, 1, 15600},
      {"78..198@1:0-600(7) -2637..-2597@1:700-900(3) M-2597@1:1000 M37403@1:1100 M37423@1:1200 37403..38123@2:0-3600(37) -3561857..-3559597@2:3700-15000(114) M-3519597@2:15100 -3558597..-3557957@3:0-3200(33) -3559266..-3558926@3:3300-5000(18) M-3558926@3:5100",
       37403, 2, 0},
      {"89..569@1:0-2400(25) -3307..-2827@1:2500-4900(25) -4751..-3771@1:5000-9900(50) M-3771@1:10000 M36229@1:10100 3636229..3636249@1:10200-10300(2) M36229@1:10400 36229..36309@2:0-400(5) M36309@2:500 M76309@2:600 M76809@2:700 81809..82389@2:800-3700(30) 81431..81611@3:0-900(10) M81611@3:1000 84911..87911@4:0-15000(151) M87911@4:15100",
       36229, 2, 0},
      {"496..3476@1:0-14900(150) -6532..2468@1:15000-60000(451) M2468@1:60100 M7468@1:60200 7468..7648@2:0-900(10) 47648..53648@2:1000-31000(301) M53668@2:31100 58668..59108@3:0-2200(23) 51628..51728@3:2300-2800(6) 50554..50754@4:0-1000(11) M55754@4:1100",
       7468, 2, 0},
      {"912..1392@1:0-2400(25) -5088..-3608@1:2500-9900(75) M-300@1:10000 -3508..-508@1:10100-25100(151) M39492@1:25200 39492..40492@2:0-5000(51) -3559488..-3559328@2:5100-5900(9) M-3559443@2:6000",
       39492, 2, 0},
      {"614..694@1:0-400(5) -3599286..-3599226@2:0-300(4) -3600300..-3600300@2:400-400(1) M-3600300@2:500 M-3600300@2:600 M-3560300@2:700 -3560300..-3559420@2:800-5200(45) -7159400..-7159120@2:5300-6700(15) M-7133536@2:6800 -9999995..-9999995@2:6900-6900(1) M-7133036@2:7000 M-7133016@2:7100",
       -3560300, 2, 800},
      {"60..280@1:0-1100(12) -486..274@2:0-3800(39) M40274@2:3900 M40294@2:4000 M80294@2:4100 M80314@2:4200 M80314@3:0 85314..87554@4:0-11200(113) 85574..86314@4:11300-15000(38) M86314@4:15100 M91314@4:15200 91314..91434@4:15300-15900(7) 84454..84534@4:16000-16400(5) 81753..82493@4:16500-20200(38) M82311@4:20300 M82331@4:20400 M87331@4:20500",
       91314, 4, 15300},
      {"362..1342@1:0-4900(50) M6342@1:5000 9642..9722@1:5100-5500(5) 7366..7446@1:5600-6000(5) M8610@1:6100 -3551390..-3551390@1:6200-6200(1) M48610@1:6300 51950..52090@1:6400-7100(8) 48610..48630@1:7200-7300(2) M48650@1:7400 M49150@1:7500 3649650..3649690@1:7600-7800(3) M49650@1:7900 48730..57710@1:8000-52900(450) -3542270..-3539270@1:53000-68000(151) M-3539553@1:68100 M-3539533@1:68200 M-3499533@1:68300 M-3499533@1:68400 M-3499033@1:68500",
       48610, 1, 7200},
  };
  const auto parse = [&](const std::string& layout) {
    std::vector<Entry> entries;
    size_t at = 0;
    while (at < layout.size()) {
      size_t next = layout.find(' ', at);
      if (next == std::string::npos) next = layout.size();
      const std::string token = layout.substr(at, next - at);
      at = next + 1;
      long long first = 0, last = 0;
      unsigned file = 0;
      unsigned long long offset = 0, last_offset = 0;
      size_t count = 0;
      if (std::sscanf(token.c_str(), "M%lld@%u:%llu", &first, &file, &offset) == 3) {
        entries.push_back({static_cast<uint64_t>(kBase + first), file, offset, 1});
      } else if (std::sscanf(token.c_str(), "%lld..%lld@%u:%llu-%llu(%zu)", &first, &last, &file, &offset,
                             &last_offset, &count) == 6) {
        for (size_t i = 0; i < count; ++i) {
          entries.push_back({static_cast<uint64_t>(kBase + first + static_cast<long long>(i) * 20), file,
                             offset + i * 100});
        }
        EXPECT_EQ(first + static_cast<long long>(count - 1) * 20, last) << token;
      } else {
        ADD_FAILURE() << "bad token " << token;
      }
    }
    return entries;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    const std::vector<Entry> entries = parse(c.layout);
    const uint64_t kept = static_cast<uint64_t>(kBase + c.time);
    ASSERT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
      return e.end == 0 && e.time == kept && e.file_id == c.file && e.offset == c.offset;
    }));
    StreamIndexMap index;
    add_stream(index, sound, entries);
    const std::vector<StreamSection> sections = LayoutTimeline::find_streams(index);
    EXPECT_TRUE(std::any_of(sections.begin(), sections.end(),
                            [&](const StreamSection& s) { return s.begin <= kept && kept <= s.end; }))
        << "record at " << c.time;
  }
}

TEST(LayoutTimeline, WindowsArePlacedOnTheCanvas) {
  struct Placed {
    uint32_t user;
    int32_t type;
    int32_t x, y, width, height;
    uint32_t main_resource;  // 0: no main stream
    bool operator==(const Placed&) const = default;
  };
  struct Case {
    const char* what;
    std::map<WindowKey, SliderWindow> windows;
    std::vector<Placed> placed;  // in key order
  } cases[] = {
      {"one window shows the big stream, or the small one when there is none",
       {{{5, 1}, window_of({{5, 1, 200}, {5, 2, 0}})}},
       {{5, 1, 0, 0, 1920, 1080, 200}}},
      {"three cameras on the grid, small streams preferred",
       {{{30, 1}, window_of({{30, 1, 100}, {30, 1, 200}})},
        {{10, 1}, window_of({{10, 1, 200}})},
        {{20, 1}, window_of({{20, 1, 100}})}},
       {{10, 1, 480, 0, 960, 540, 200},
        {20, 1, 0, 540, 960, 540, 100},
        {30, 1, 960, 540, 960, 540, 200}}},
      {"a data window goes last and turns on left-right mode",
       {{{5, 2}, window_of({{5, 3, 0}, {5, 4, 0}})},
        {{10, 1}, window_of({{10, 1, 100}, {10, 1, 200}})},
        {{20, 1}, window_of({{20, 2, 0}})}},
       {{5, 2, 480, 0, 1440, 1080, 0},
        {10, 1, 0, 0, 480, 360, 200},
        {20, 1, 0, 360, 480, 360, 0}}},
      {"user ids order as unsigned",
       {{{0x80000000u, 1}, window_of({{0x80000000u, 2, 0}})}, {{1, 1}, window_of({{1, 2, 0}})}},
       {{1, 1, 0, 270, 960, 540, 0}, {0x80000000u, 1, 960, 270, 960, 540, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Placed> got;
    for (const auto& [key, w] : LayoutTimeline::compute_layout(1920, 1080, c.windows)) {
      EXPECT_EQ(key.user_id, w.user_id);
      got.push_back({w.user_id, w.window_type, w.x, w.y, w.width, w.height,
                     w.main_stream.present != 0 ? w.main_stream.resource_id : 0});
    }
    EXPECT_EQ(got, c.placed);
  }
}

// A shared document is annotated through the draw-command stream, which
// forms a second data window: both used to be left out of the layout, so
// neither the document nor its drawing was read.
TEST(LayoutTimeline, ADocumentAndTheDrawingStreamShareOneDataWindow) {
  std::map<WindowKey, SliderWindow> windows;
  windows[{0, kDataWindow}] = window_of({{0, kMediaWhiteboard, 0}});
  windows[{5, kDataWindow}] = window_of({{5, kMediaDocument, 300}});
  windows[{10, kCameraWindow}] = window_of({{10, kMediaVideo, 100}});
  auto layout = LayoutTimeline::compute_layout(1920, 1080, windows);
  ASSERT_EQ(layout.size(), 2u);
  const LayoutWindow& data = layout.at({5, kDataWindow});
  EXPECT_EQ(data.main_stream.media_type, kMediaDocument);
  EXPECT_EQ(data.companion.media_type, kMediaWhiteboard);
  EXPECT_EQ(data.companion.present, 1);
  EXPECT_EQ(data.x, 480);
  EXPECT_EQ(data.width, 1440);
  EXPECT_EQ(layout.at({10, kCameraWindow}).width, 480);
}

TEST(LayoutTimeline, SixWindowsAtMost) {
  std::map<WindowKey, SliderWindow> windows;
  for (uint32_t user = 1; user <= 7; ++user) windows[{user, 1}] = window_of({{user, 2, 0}});
  auto layout = LayoutTimeline::compute_layout(1920, 1080, windows);
  ASSERT_EQ(layout.size(), 6u);
  EXPECT_EQ(layout.count({7, 1}), 0u);
  EXPECT_EQ(layout.at({6, 1}).x, 18 * 80);
}

TEST(LayoutTimeline, LayoutsOfARecordingAndTheirLookUp) {
  LayoutTimeline timeline;
  ASSERT_TRUE(timeline.build(three_cameras(), {}));
  ASSERT_EQ(timeline.layouts().size(), 3u);
  const auto& slider = timeline.slider();
  EXPECT_EQ(slider.at(0).windows.at({1, 1}).a.ends_here, 1);
  EXPECT_EQ(slider.at(5000).windows.at({2, 1}).a.begin, 400u);

  struct Case {
    uint64_t t;
    bool found;
    uint64_t begin;
  } cases[] = {{0, true, 0}, {4999, true, 0}, {5000, true, 5000}, {12000, true, 9000},
               {12001, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    DpLayout layout;
    ASSERT_EQ(timeline.get_new_layout(c.t, layout), c.found);
    if (c.found) {
      EXPECT_EQ(layout.begin, c.begin);
    }
  }
  DpLayout first, second, last;
  ASSERT_TRUE(timeline.get_new_layout(0, first));
  ASSERT_TRUE(timeline.get_new_layout(5000, second));
  ASSERT_TRUE(timeline.get_new_layout(9000, last));
  EXPECT_FALSE(timeline.is_last_layout(second));
  EXPECT_TRUE(timeline.is_last_layout(last));
  EXPECT_EQ(timeline.last_layout_end(), 12000u);
  // Same positions, other users: a change; only streams differing: none.
  EXPECT_TRUE(first.differs(second));
  EXPECT_TRUE(second.differs(last));
  DpLayout streams_only = first;
  streams_only.windows.begin()->second.main_stream.resource_id = 200;
  EXPECT_FALSE(first.differs(streams_only));
}

TEST(LayoutTimeline, APlayTimeBetweenTwoGroupsTakesTheNextLayout) {
  StreamIndexMap index;
  add_stream(index, {1, kMediaAudio, 0}, every(0, 3000));
  add_stream(index, {2, kMediaAudio, 0}, every(10000, 15000));
  LayoutTimeline timeline;
  ASSERT_TRUE(timeline.build(index, {}));
  ASSERT_EQ(timeline.layouts().size(), 2u);
  DpLayout layout;
  ASSERT_TRUE(timeline.get_new_layout(5000, layout));
  EXPECT_EQ(layout.begin, 10000u);
  EXPECT_EQ(layout.windows.begin()->first.user_id, 2u);
}

// The recording ends with its last record, however short the stretch that
// holds it: the last layout ends there (a seek is checked against that end
// and playback stops there), though a short stretch spans longer while the
// groups are made. Generated: a sound stretch of 0 ms (one record) to 1 s in
// 20 ms steps, and longer ones, that overlaps the end of a camera's 6 s,
// follows it at once or after a pause; the same stream spoke for 2 s at the
// start, so a lone record still makes a section.
TEST(LayoutTimeline, TheLastLayoutEndsWithTheLastRecord) {
  constexpr uint64_t kBase = 1'000'000;
  const StreamKey sound{9, kMediaAudio, 0};
  std::vector<uint64_t> lengths;
  for (uint64_t length = 0; length <= LayoutTimeline::kShortestSection; length += 20) lengths.push_back(length);
  for (const uint64_t length : {1001, 1500, 4000}) lengths.push_back(length);
  size_t tried = 0, failed = 0;
  for (const uint64_t length : lengths) {
    for (const uint64_t at : {5500, 5999, 6000, 6500, 9000, 11000, 40000}) {
      SCOPED_TRACE(std::to_string(length) + " ms at " + std::to_string(at) + " ms");
      const int failures_before = failures();
      std::vector<Entry> entries = every(kBase, kBase + 2000, 20);
      for (uint64_t t = kBase + at; t <= kBase + at + length; t += 20) entries.push_back({t, 1, t});
      StreamIndexMap index;
      add_stream(index, sound, entries);
      add_stream(index, kVideo, every(kBase, kBase + 6000, 40));
      const uint64_t end = std::max(kBase + 6000, entries.back().time);
      uint64_t sections_end = 0;
      for (const StreamSection& section : LayoutTimeline::find_streams(index)) {
        sections_end = std::max(sections_end, section.end);
      }
      EXPECT_EQ(sections_end, end);
      LayoutTimeline timeline;
      ASSERT_TRUE(timeline.build(index, {}));
      EXPECT_EQ(timeline.last_layout_end(), end);
      for (const SectionGroup& group : timeline.groups()) {
        EXPECT_LE(group.begin, group.end);
        EXPECT_LE(group.end, end);
        for (const SectionMember& member : group.members) EXPECT_LE(member.section.end, end);
      }
      DpLayout layout;
      EXPECT_TRUE(timeline.get_new_layout(end, layout));
      EXPECT_TRUE(timeline.is_last_layout(layout));
      EXPECT_FALSE(timeline.get_new_layout(end + 1, layout));
      ++tried;
      failed += failures() > failures_before ? 1 : 0;
    }
  }
  std::printf("last stretches: %zu of %zu rows failed\n", failed, tried);
}

TEST(LayoutTimeline, NothingToShow) {
  LayoutTimeline timeline;
  StreamIndexMap index;
  add_stream(index, kVideo, {{0, 1, 0, 1}});  // a lone stop mark is no stream
  add_stream(index, {7, kMediaAudio, 0}, {{0, 1, 0, 1}, {900, 1, 100, 1}});  // marks only
  EXPECT_FALSE(timeline.build(index, {}));
  DpLayout layout;
  EXPECT_FALSE(timeline.get_new_layout(0, layout));
  EXPECT_FALSE(timeline.is_last_layout(layout));
  EXPECT_EQ(timeline.last_layout_end(), 0u);
}

}  // namespace
}  // namespace recfeed
