// The message-block pool: reuse of released blocks, and what it keeps.
#include "inkgeo/engine/geo_block_pool.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A released block serves the next request it is large enough for; one
// larger than the pool keeps is freed, so a small request gets a small
// block again.
TEST(GeoBlockPool, ReusesReleasedBlocksButKeepsNoLargeOne) {
  struct Case {
    int32_t released;
    int32_t capacityAfter;  // of the next 16-byte block
  } cases[] = {
      {64, 64},
      {GeoBlockPool::kMaxKeptCapacity, GeoBlockPool::kMaxKeptCapacity},
      {GeoBlockPool::kMaxKeptCapacity + 1, 16},
  };
  for (const Case& c : cases) {
    GeoBlockPool pool;
    std::vector<uint8_t> bytes(static_cast<size_t>(c.released), 7);
    std::unique_ptr<GeoBlock> block = pool.Alloc(bytes.data(), c.released);
    ASSERT_NE(block, nullptr);
    pool.Release(std::move(block));
    const uint8_t small[16] = {1};
    block = pool.Alloc(small, sizeof small);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->capacity, c.capacityAfter) << c.released;
    EXPECT_EQ(block->length, 16);
    EXPECT_EQ(block->data[0], 1);
  }
}

// A burst of large packets, all in flight at once and then released,
// leaves the pool holding no more than its byte budget.
TEST(GeoBlockPool, BurstOfLargeBlocksGivesItsMemoryBack) {
  GeoBlockPool pool;
  std::vector<uint8_t> bytes(static_cast<size_t>(GeoBlockPool::kMaxKeptCapacity), 3);
  std::vector<std::unique_ptr<GeoBlock>> inFlight;
  for (size_t i = 0; i < GeoBlockPool::kMaxKept; ++i) {
    inFlight.push_back(pool.Alloc(bytes.data(), static_cast<int32_t>(bytes.size())));
    ASSERT_NE(inFlight.back(), nullptr);
  }
  for (std::unique_ptr<GeoBlock>& block : inFlight) pool.Release(std::move(block));
  EXPECT_LE(pool.KeptBytes(), GeoBlockPool::kMaxKeptBytes);
  EXPECT_GT(pool.KeptBytes(), 0u);
}

}  // namespace
