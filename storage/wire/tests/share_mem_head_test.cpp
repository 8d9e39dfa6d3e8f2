// The block header both sides of the shared memory update: range lists
// (merging, clamping, the contiguous flag, overflow) and the lock word.
#include "storage/wire/share_mem_head.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace share_mem;

// Zeroed block with a valid data size. The size must be set because a block whose size reads as 0
// records no range.
struct Block {
  std::vector<char> bytes = std::vector<char>(kBlockSize, 0);
  Block() {
    const uint32_t size = kDataSize;
    std::memcpy(bytes.data() + kBlockDataSizeAt, &size, 4);
  }
  char* data() { return bytes.data(); }
  std::vector<uint64_t> list(uint32_t at) {
    uint64_t r[kMaxRanges];
    const uint32_t n = read_ranges(data(), at, r);
    return std::vector<uint64_t>(r, r + n);
  }
};

// writes holds offset and length pairs; recorded holds the expected return value of each write and
// must have as many entries, as both are read with one index.
struct RangeCase {
  const char* name;
  bool contiguous;
  std::vector<uint64_t> existing;
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  std::vector<uint32_t> recorded;
  std::vector<uint64_t> modified_after;
  std::vector<uint64_t> existing_after;
};

TEST(ShareMemHead, RangeListsTable) {
  // In the out-of-order row, 500..510, 0..10 and 5..505 join into 0..510. With the contiguous
  // flag, a write at 500..510 after existing 0..300 makes the existing range 0..510, gap included,
  // while the modified list keeps just 500..510.
  const RangeCase cases[] = {
      {"touching ranges merge", false, {}, {{0, 100}, {100, 100}}, {100, 100}, {make_range(0, 200)},
       {make_range(0, 200)}},
      {"out of order and overlapping", false, {}, {{500, 10}, {0, 10}, {5, 500}}, {10, 10, 500},
       {make_range(0, 510)}, {make_range(0, 510)}},
      {"apart stay apart", false, {make_range(0, 300)}, {{400, 10}}, {10}, {make_range(400, 10)},
       {make_range(0, 300), make_range(400, 10)}},
      {"clamped at the end of the data", false, {}, {{kDataSize - 10, 100}}, {10},
       {make_range(kDataSize - 10, 10)}, {make_range(kDataSize - 10, 10)}},
      {"contiguous flag: one range from 0", true, {make_range(0, 300)}, {{500, 10}}, {10}, {make_range(500, 10)},
       {make_range(0, 510)}},
      {"contiguous flag on an empty list", true, {}, {{20, 5}}, {5}, {make_range(20, 5)}, {make_range(0, 25)}},
      {"zero length records nothing", false, {}, {{7, 0}}, {0}, {}, {}},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Block b;
    b.data()[kContiguousFlagAt] = c.contiguous ? 1 : 0;
    // Only the existing list is seeded; the modified list starts empty and shows the writes of
    // this case alone.
    write_ranges(b.data(), kExistingRangesAt, c.existing.data(), static_cast<uint32_t>(c.existing.size()));
    for (size_t i = 0; i < c.writes.size(); ++i) {
      // The return value is the length left after clamping, not the newly covered bytes: writing
      // 500 bytes at 5 returns 500 although 10 of them were already recorded.
      EXPECT_EQ(add_modified_range(b.data(), c.writes[i].first, c.writes[i].second), c.recorded[i]);
    }
    EXPECT_EQ(b.list(kModifiedRangesAt), c.modified_after);
    EXPECT_EQ(b.list(kExistingRangesAt), c.existing_after);
  }
}

TEST(ShareMemHead, FullListRefusesAndChangesNothing) {
  Block b;
  // One-byte ranges at even offsets leave a gap of one byte between them. Touching ranges would
  // merge and the list would never fill.
  for (uint32_t i = 0; i < kMaxRanges; ++i) ASSERT_EQ(add_modified_range(b.data(), 2 * i, 1), 1u);
  const auto modified = b.list(kModifiedRangesAt);
  const auto existing = b.list(kExistingRangesAt);
  ASSERT_EQ(modified.size(), kMaxRanges);
  // This range touches none of the recorded ones, so it needs a slot of its own. The refusal must
  // leave both lists alone, or they would disagree about the write.
  EXPECT_EQ(add_modified_range(b.data(), 2 * kMaxRanges, 1), 0u);
  EXPECT_EQ(b.list(kModifiedRangesAt), modified);
  EXPECT_EQ(b.list(kExistingRangesAt), existing);
}

// A header whose data size is 0 or above 1 MiB names no usable data: the
// size reads as 0 and no range is recorded (never clamped to 1 MiB).
TEST(ShareMemHead, BrokenDataSizesAreRefusedNotClamped) {
  const struct {
    uint32_t written;
    uint32_t read;
  } cases[] = {{0, 0}, {kDataSize + 1, 0}, {0xFFFFFFFFu, 0}, {4096, 4096}, {kDataSize, kDataSize}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    Block b;
    // Replaces the valid size that the Block constructor stored.
    std::memcpy(b.data() + kBlockDataSizeAt, &c.written, 4);
    EXPECT_EQ(block_data_size(b.data()), c.read);
    EXPECT_EQ(add_modified_range(b.data(), 0, 10), c.read == 0 ? 0u : 10u);
  }
}

TEST(ShareMemHead, LockWordGivesUpOnADeadHolder) {
  Block b;
  // A wait limit of 0 still takes a lock that is free.
  ASSERT_TRUE(lock(b.data(), 0x1111, 0));
  EXPECT_EQ(lock_owner(b.data()), 0x1111u);
  // The holder never unlocks: the next writer gives up instead of hanging.
  EXPECT_FALSE(lock(b.data(), 0x2222, 20));
  // The failed attempt must not overwrite the holder's id.
  EXPECT_EQ(lock_owner(b.data()), 0x1111u);
  unlock(b.data());
  EXPECT_TRUE(lock(b.data(), 0x2222, 0));
}

}  // namespace
