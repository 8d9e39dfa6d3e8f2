#include "update/legacymodel/block_pool.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace legacymodel {
namespace {

TEST(FixedBlockPoolTest, EightyByteBlocksFillFiftyOnePerChunk) {
  FixedBlockPool pool(80);
  ASSERT_EQ(pool.blocks_per_chunk(), 51);
  std::vector<void*> blocks;
  std::set<void*> distinct;
  for (int i = 0; i < 51; ++i) {
    blocks.push_back(pool.allocate());
    ASSERT_NE(blocks.back(), nullptr);
    distinct.insert(blocks.back());
  }
  EXPECT_EQ(distinct.size(), 51u);
  EXPECT_EQ(pool.chunk_count(), 1u);
  blocks.push_back(pool.allocate());
  EXPECT_EQ(pool.chunk_count(), 2u);
  for (void* block : blocks) pool.release(block);
}

TEST(FixedBlockPoolTest, ReleasingTwoChunksKeepsOneFreeChunk) {
  FixedBlockPool pool(80);
  std::vector<void*> blocks;
  for (int i = 0; i < 102; ++i) blocks.push_back(pool.allocate());
  ASSERT_EQ(pool.chunk_count(), 2u);
  for (void* block : blocks) pool.release(block);
  EXPECT_EQ(pool.chunk_count(), 1u);
  EXPECT_EQ(pool.free_chunk_count(), 1u);
}

TEST(FixedBlockPoolTest, ReverseReleaseReturnsEveryBlockToItsChunk) {
  FixedBlockPool pool(80);
  std::vector<void*> blocks;
  for (int i = 0; i < 153; ++i) blocks.push_back(pool.allocate());
  ASSERT_EQ(pool.chunk_count(), 3u);
  // Half of them back, newest first, then taken again: the pool hands out
  // exactly the released blocks (a block filed under the wrong chunk would
  // come back as a duplicate or be lost).
  std::set<void*> released;
  for (int i = 152; i >= 76; --i) {
    pool.release(blocks[size_t(i)]);
    released.insert(blocks[size_t(i)]);
  }
  std::set<void*> again;
  for (size_t i = 0; i < released.size(); ++i) again.insert(pool.allocate());
  EXPECT_EQ(again, released);
  for (void* block : blocks) pool.release(block);
  EXPECT_EQ(pool.chunk_count(), 1u);
}

TEST(FixedBlockPoolTest, ForeignAndNullBlocksAreIgnored) {
  FixedBlockPool pool(80);
  void* block = pool.allocate();
  char outside[80];
  pool.release(nullptr);
  pool.release(outside);
  pool.release(static_cast<char*>(block) + 1);  // not a block boundary
  EXPECT_EQ(pool.free_chunk_count(), 0u);
  pool.release(block);
  EXPECT_EQ(pool.free_chunk_count(), 1u);
}

}  // namespace
}  // namespace legacymodel
