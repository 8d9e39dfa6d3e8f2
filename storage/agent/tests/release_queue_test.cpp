// The queue of lent blocks to give back: first in, first out, with one
// producer and one consumer at the same time.
#include <gtest/gtest.h>

#include <thread>

#include "storage/agent/engine/release_queue.h"

namespace {

TEST(ReleaseQueue, FirstInFirstOutAcrossThreads) {
  ReleaseQueue queue;
  ReleasePair out;
  EXPECT_FALSE(queue.pop(out));
  constexpr uint64_t kPairs = 70000;
  std::thread producer([&] {
    for (uint64_t i = 1; i <= kPairs; ++i) ASSERT_TRUE(queue.push(ReleasePair{i, i * 2}));
  });
  uint64_t expected = 1;
  while (expected <= kPairs) {
    if (!queue.pop(out)) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(out.handle, expected);
    ASSERT_EQ(out.block_address, expected * 2);
    ++expected;
  }
  producer.join();
  EXPECT_FALSE(queue.pop(out));
}

}  // namespace
