/*
 * Checks that thread indexes are nonzero, stay fixed for a thread unless changed, and come from
 * one increasing sequence shared by new threads and reserved ranges. The exact comparisons hold
 * only while no other thread draws an index in between.
 */
#include "corekit/thread/thread_index.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

uint64_t index_of_new_thread() {
  uint64_t index = 0;
  std::thread([&] { index = get_current_thread_index(); }).join();
  return index;
}

TEST(ThreadIndex, ThreadsGetIncreasingIndexesAndKeepThem) {
  uint64_t mine = get_current_thread_index();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(get_current_thread_index(), mine);
  uint64_t first = index_of_new_thread();
  uint64_t second = index_of_new_thread();
  EXPECT_GT(first, mine);
  EXPECT_EQ(second, first + 1);
}

TEST(ThreadIndex, ReservedRangeIsSkippedByLaterThreads) {
  uint64_t before = index_of_new_thread();
  uint64_t range[3] = {};
  get_unused_thread_index_range(range, 3);
  EXPECT_EQ(range[0], before + 1);
  EXPECT_EQ(range[1], before + 2);
  EXPECT_EQ(range[2], before + 3);
  // A zero count must use up no index, or the next thread would get more than before + 4.
  get_unused_thread_index_range(range, 0);
  EXPECT_EQ(index_of_new_thread(), before + 4);
}

TEST(ThreadIndex, ChangeSetsTheIndexButNotToZero) {
  // A separate thread keeps the changed index off the test's own thread.
  std::thread([] {
    uint64_t reserved = 0;
    get_unused_thread_index_range(&reserved, 1);
    uint64_t own = get_current_thread_index();
    EXPECT_FALSE(change_current_thread_index(0));
    EXPECT_EQ(get_current_thread_index(), own);
    EXPECT_TRUE(change_current_thread_index(reserved));
    EXPECT_EQ(get_current_thread_index(), reserved);
  }).join();
}

}  // namespace
