#include <gtest/gtest.h>

#include <set>

#include "recfeed/file_reader.h"
#include "recfeed/resource_manager.h"

namespace recfeed {
namespace {

constexpr uint32_t kUnit = 1u << 20;
const char* const kFile = "/V2.0/64/123456/1001_1_100/1.data";

// A reader whose cache holds one block per entry of `times` (block i at
// offset i units, with play time times[i]; -1 leaves it unset).
struct CacheFixture {
  CacheFixture(const std::vector<int64_t>& times, uint64_t low_mib, uint64_t high_mib,
               bool enabled = true) {
    FileReaderSettings s;
    s.read_unit = kUnit;
    s.enable_recycle = enabled;
    s.low_water = low_mib << 20;
    s.high_water = high_mib << 20;
    s.left_percent = 0.5f;
    RecordingName name;
    name.ip = "0.0.0.0";  // no storage needed: nothing is read
    reader.start(name, s, nullptr, "");
    for (size_t i = 0; i < times.size(); ++i) {
      auto block = std::make_shared<DataBlock>(kUnit, &stats);
      block->length = kUnit;
      block->block_offset = i * kUnit;
      block->play_time.store(times[i]);
      reader.insert_block(kFile, std::move(block));
    }
  }
  // Indexes of the blocks still cached.
  std::set<size_t> cached(size_t n) {
    std::set<size_t> out;
    for (size_t i = 0; i < n; ++i) {
      if (reader.cached_block(kFile, i * kUnit)) out.insert(i);
    }
    return out;
  }
  ResourceManager stats;
  FileReader reader{stats};
};

std::vector<int64_t> every_second(size_t n) {
  std::vector<int64_t> times;
  for (size_t i = 0; i < n; ++i) times.push_back(static_cast<int64_t>(i) * 1000);
  return times;
}

std::set<size_t> range(size_t from, size_t to) {
  std::set<size_t> out;
  for (size_t i = from; i < to; ++i) out.insert(i);
  return out;
}

TEST(CacheRecycle, AfterASeekEachSideKeepsItsShareNextToThePosition) {
  // 30 MiB in 3-second buckets of 3 MiB; low water 16 MiB keeps 8 MiB a side.
  CacheFixture f(every_second(30), 16, 24);
  f.reader.recycle_when_seek(15000);
  // Left: the buckets at 12, 9 and 6 s stay (9 MiB), 3 and 0 s go. Right:
  // after the bucket at 18 s, 9 MiB lie beyond it; freeing the farthest
  // bucket (27 s) brings that to the keep.
  EXPECT_EQ(f.cached(30), range(6, 27));
  EXPECT_EQ(f.stats.cached_bytes(), 21ull * kUnit);
}

TEST(CacheRecycle, NothingHappensWhenDisabledOrBelowTheMarks) {
  struct Case {
    const char* what;
    bool enabled;
    uint64_t low, high;
  } cases[] = {
      {"disabled", false, 1, 2},
      {"below low water at a seek, below high water in play", true, 40, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CacheFixture f(every_second(30), c.low, c.high, c.enabled);
    f.reader.recycle_when_seek(15000);
    f.reader.recycle_during_play(15000, 15000, 0);
    f.reader.recycle_during_play(15000, 15000, 5000);
    EXPECT_EQ(f.cached(30).size(), 30u);
  }
}

TEST(CacheRecycle, DuringPlayFreesAFifthOfTheRightKeepFromTheFarEnd) {
  // low 20 MiB: right keep 10 MiB, a pass frees at least 2 MiB from the right.
  CacheFixture f(every_second(30), 20, 25);
  f.reader.recycle_during_play(3000, 10000, 1000);  // first time: only starts the clock
  EXPECT_EQ(f.cached(30).size(), 30u);
  f.reader.recycle_during_play(3000, 10000, 3000);  // 2000 ms later: still too soon
  EXPECT_EQ(f.cached(30).size(), 30u);
  f.reader.recycle_during_play(3000, 10000, 3001);
  // The left side has less than its keep (3 MiB before 3 s); on the right the
  // bucket at 27 s (3 MiB) already passes the 2 MiB target.
  EXPECT_EQ(f.cached(30), range(0, 27));
}

TEST(CacheRecycle, DuringPlayKeepsTheBufferPointsBucketAndBeforeIt) {
  struct Case {
    const char* what;
    uint64_t buffer_point;
    std::set<size_t> kept;
  } cases[] = {
      {"buffer point in the newest bucket", 28500, range(0, 30)},
      {"buffer point beyond the newest bucket", 40000, range(0, 30)},
      {"buffer point one bucket back: only the newest goes", 25000, range(0, 27)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CacheFixture f(every_second(30), 100, 25);  // right keep 50 MiB: target 10 MiB
    f.reader.recycle_during_play(0, c.buffer_point, 0);
    f.reader.recycle_during_play(0, c.buffer_point, 2001);
    EXPECT_EQ(f.cached(30), c.kept);
  }
}

TEST(CacheRecycle, BlocksWithoutAPlayTimeAreLeftAlone) {
  std::vector<int64_t> times = every_second(30);
  times[0] = -1;
  times[29] = -1;
  CacheFixture f(times, 16, 24);
  f.reader.recycle_when_seek(15000);
  // Unset blocks are not counted either: 8 MiB lie beyond 18 s, no more
  // than the right keep, so the right side stays whole.
  std::set<size_t> kept = range(6, 30);
  kept.insert(0);
  EXPECT_EQ(f.cached(30), kept);
}

}  // namespace
}  // namespace recfeed
