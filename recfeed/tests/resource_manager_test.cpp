/*
 * Checks the periodic statistics lines and the count of cached block bytes. The two timer tests
 * replace the "recfeed.stat" interval before start(), and count lines through the snapshot
 * callback, which the manager calls for each line it writes. They reset the intervals at the end,
 * because the replacement lives outside the manager and would reach later tests.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/gmhelper/gm_interval.h"
#include "recfeed/file_reader.h"
#include "recfeed/resource_manager.h"

namespace recfeed {
namespace {

// Counts the statistics lines through the snapshot each line asks for.
struct Lines {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  void wait(int n) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return count >= n; });
  }
  int seen() {
    std::lock_guard lock(mutex);
    return count;
  }
};

// The callback keeps a reference, so `lines` must outlive the manager that calls it; the tests
// declare it first.
std::function<FeedSnapshot()> counting(Lines& lines) {
  return [&lines] {
    std::lock_guard lock(lines.mutex);
    ++lines.count;
    lines.cv.notify_all();
    return FeedSnapshot{3, 4000, 2, true};
  };
}

TEST(ResourceManager, WritesALineEveryPeriodAndOneAtStop) {
  gm::testing::replace_interval("recfeed.stat", 5);
  Lines lines;
  {
    ResourceManager stats;
    stats.set_snapshot(counting(lines));
    ASSERT_TRUE(stats.start());
    // stop() has not run yet, so three lines can come only from the period repeating.
    lines.wait(3);
    stats.stop();
    stats.stop();  // harmless
  }
  gm::testing::reset_intervals();
}

TEST(ResourceManager, StopWritesTheLastLineAtOnce) {
  gm::testing::replace_interval("recfeed.stat", 3600 * 1000);
  Lines lines;
  ResourceManager stats;
  stats.set_snapshot(counting(lines));
  ASSERT_TRUE(stats.start());
  stats.stop();  // would hang for an hour if the stop event did not wake it
  EXPECT_EQ(lines.seen(), 1);
  gm::testing::reset_intervals();
}

TEST(ResourceManager, CountsBlockBytesUntilTheLastHolderLetsGo) {
  ResourceManager stats;
  stats.set_cache_byte_limit(1000);
  BlockRef held;
  {
    auto a = std::make_shared<DataBlock>(1500, &stats);
    auto b = std::make_shared<DataBlock>(700, &stats);
    EXPECT_EQ(stats.cached_bytes(), 2200u);
    // This second reference keeps b's bytes counted past the scope: 2200 - 1500 = 700.
    held = b;
    stats.show_stat();  // usage above 1 with recycling off: only logged
  }
  EXPECT_EQ(stats.cached_bytes(), 700u);
  held.reset();
  EXPECT_EQ(stats.cached_bytes(), 0u);
}

}  // namespace
}  // namespace recfeed
