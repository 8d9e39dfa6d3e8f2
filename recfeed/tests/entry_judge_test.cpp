#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "recfeed/entry_judge.h"

namespace recfeed {
namespace {

using Verdict = EntryJudge::Verdict;

struct Outcome {
  std::vector<bool> kept;
  size_t probes = 0;
};

// Runs a judge over `times`, answering each probe with `record(place)`.
Outcome judge(const std::vector<uint64_t>& times, const std::function<Verdict(size_t)>& record) {
  EntryJudge j(times);
  Outcome out;
  size_t place = 0;
  std::vector<bool> probed(times.size(), false);
  while (j.next_probe(place)) {
    EXPECT_LT(place, times.size());
    EXPECT_FALSE(probed[place]) << "probed twice: " << place;
    probed[place] = true;
    j.set_verdict(place, record(place));
    if (out.probes++ > times.size()) break;
  }
  for (size_t i = 0; i < times.size(); ++i) out.kept.push_back(j.keeps(i));
  out.probes = j.probes();
  return out;
}

// Entries every 40 ms; `pause` ms added at each place in `cuts` (a real
// pause, or a clock step back when it wraps below).
std::vector<uint64_t> times_with(size_t n, const std::vector<std::pair<size_t, int64_t>>& cuts) {
  std::vector<uint64_t> t;
  int64_t shift = 0;
  for (size_t i = 0; i < n; ++i) {
    for (const auto& [at, by] : cuts) shift += at == i ? by : 0;
    t.push_back(static_cast<uint64_t>(1'700'000'000'000 + static_cast<int64_t>(i) * 40 + shift));
  }
  return t;
}

size_t log2_ceil(size_t n) {
  size_t l = 0;
  while ((size_t{1} << l) < n) ++l;
  return l;
}

// Intact runs are kept whatever their times do between them (pauses of any
// length, clock steps back), at two reads per run; a stretch of damage in
// a run (whose records disagree) goes and nothing else does, at a cost
// that grows with the log of the run.
TEST(EntryJudge, KeepsEveryEntryWhoseRecordAgreesAndOnlyThose) {
  constexpr int64_t kDay = 24 * 3600 * 1000;
  const std::vector<int64_t> jumps = {10'000, 40'000, 600'000, 12 * 3'600'000, 30 * kDay, -2'000, -40'000, -3'600'000};
  for (const size_t n : {1u, 2u, 3u, 50u, 600u, 4097u}) {
    for (const int64_t jump : jumps) {
      for (const size_t at : {size_t{1}, n / 4, n / 2, 3 * n / 4, n - 1}) {
        if (at == 0 || at >= n) continue;
        SCOPED_TRACE("n " + std::to_string(n) + " jump " + std::to_string(jump) + " at " + std::to_string(at));
        // Every record agrees: all kept, two probes per run (one for a
        // run of one entry).
        const Outcome intact = judge(times_with(n, {{at, jump}}), [](size_t) { return Verdict::kAgrees; });
        EXPECT_EQ(intact.kept, std::vector<bool>(n, true));
        EXPECT_LE(intact.probes, 4u);
        // Damage: a stretch [from, to) of one run disagrees with its records.
        for (const auto& [from, to] : std::vector<std::pair<size_t, size_t>>{
                 {0, at}, {at, n}, {at / 2, at}, {at, at + (n - at) / 2}, {0, 1}, {n - 1, n}}) {
          if (from >= to) continue;
          const Outcome damaged = judge(times_with(n, {{at, jump}}), [&](size_t i) {
            return i >= from && i < to ? Verdict::kDisagrees : Verdict::kAgrees;
          });
          for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(damaged.kept[i], !(i >= from && i < to)) << "entry " << i << " damage " << from << ".." << to;
          }
          EXPECT_LE(damaged.probes, 4 * (log2_ceil(n) + 2) + 16) << "damage " << from << ".." << to;
        }
      }
    }
  }
}

// The reads of a file stay within its budget whatever its runs: a real
// recording of many short bursts between pauses is read at its extremes
// and kept whole; damage that makes every entry a run of its own (times
// stepping back, or jumping a section gap, at each entry) goes, and the
// real run beside it stays.
TEST(EntryJudge, ReadsAreBoundedWhateverTheRuns) {
  {
    // 600 bursts of 2 s, 4 s apart.
    std::vector<std::pair<size_t, int64_t>> pauses;
    for (size_t at = 50; at < 600 * 50; at += 50) pauses.push_back({at, 4000});
    const std::vector<uint64_t> times = times_with(600 * 50, pauses);
    const Outcome bursts = judge(times, [](size_t) { return Verdict::kAgrees; });
    EXPECT_EQ(bursts.kept, std::vector<bool>(times.size(), true));
    EXPECT_LE(bursts.probes, EntryJudge::probe_budget(600));
  }
  for (const size_t n : {size_t{100}, size_t{5000}, size_t{100000}}) {
    for (const bool back : {true, false}) {
      SCOPED_TRACE(std::to_string(n) + (back ? " stepping back" : " jumping forward"));
      std::vector<uint64_t> times = times_with(500, {});
      const uint64_t last = times.back();
      for (size_t i = 0; i < n; ++i) times.push_back(back ? last + 1'000'000'000 - i : last + 3400 * (i + 1));
      const Outcome o = judge(times, [](size_t i) { return i < 500 ? Verdict::kAgrees : Verdict::kDisagrees; });
      for (size_t i = 0; i < times.size(); ++i) ASSERT_EQ(o.kept[i], i < 500) << i;
      EXPECT_LE(o.probes, EntryJudge::probe_budget(n + 1));
    }
  }
}

TEST(EntryJudge, ARunThatCannotBeReadIsKeptAndAMissingRecordIsNot) {
  const std::vector<uint64_t> times = times_with(100, {{50, 12 * 3'600'000}});
  const Outcome unread = judge(times, [](size_t) { return Verdict::kUnread; });
  EXPECT_EQ(unread.kept, std::vector<bool>(100, true));
  // The run stamped 12 h away names records that are not there.
  const Outcome missing = judge(times, [](size_t i) { return i >= 50 ? Verdict::kDisagrees : Verdict::kAgrees; });
  for (size_t i = 0; i < 100; ++i) EXPECT_EQ(missing.kept[i], i < 50) << i;
  // A wholly damaged run costs a bounded number of reads.
  EXPECT_LE(missing.probes, 2u + 2u + (1u << EntryJudge::kDamageProbeDepth));
  // A run stamped away inside the file (a clock that jumped and came
  // back): its own run, refused; what lies on either side stays.
  const std::vector<uint64_t> inside = times_with(1000, {{400, 12 * 3'600'000}, {650, -12 * 3'600'000}});
  const Outcome stamped = judge(inside, [](size_t i) { return i >= 400 && i < 650 ? Verdict::kDisagrees : Verdict::kAgrees; });
  for (size_t i = 0; i < 1000; ++i) EXPECT_EQ(stamped.kept[i], i < 400 || i >= 650) << i;
}

TEST(EntryJudge, ARecordAgreesOnlyAsItsStreamAndTimeSay) {
  DataRecordHeader good;
  good.record_time = 5000;
  good.user_id = 7;
  good.resource_id = 200;
  good.body_length = 100;
  const StreamKey sound{7, kMediaAudio, 200};
  const struct Row {
    const char* what;
    StreamKey key;
    std::function<void(DataRecordHeader&)> change;
    uint64_t offset;
    bool agrees;
  } rows[] = {
      {"the record", sound, [](DataRecordHeader&) {}, 0, true},
      {"another time", sound, [](DataRecordHeader& h) { h.record_time += 1; }, 0, false},
      {"another user", sound, [](DataRecordHeader& h) { h.user_id = 8; }, 0, false},
      {"another resource", sound, [](DataRecordHeader& h) { h.resource_id = 100; }, 0, false},
      {"a body past the file", sound, [](DataRecordHeader&) {}, 1000 - 131, false},
      {"a body that just fits", sound, [](DataRecordHeader&) {}, 1000 - 132, true},
      {"a body over the limit", sound, [](DataRecordHeader& h) { h.body_length = kMaxBodyLength + 1; }, 0, false},
      {"a document's record of another user", StreamKey{7, kMediaDocument, 200},
       [](DataRecordHeader& h) { h.user_id = 8; }, 0, true},
      {"a whiteboard's record of another user and resource", StreamKey{0, kMediaWhiteboard, 0},
       [](DataRecordHeader&) {}, 0, true},
      {"a document's record of another resource", StreamKey{7, kMediaDocument, 201}, [](DataRecordHeader&) {}, 0,
       false},
  };
  for (const Row& row : rows) {
    DataRecordHeader h = good;
    row.change(h);
    EXPECT_EQ(record_agrees(row.key, 5000, row.offset, 1000, h), row.agrees) << row.what;
  }
}

}  // namespace
}  // namespace recfeed
