/*
 * Checks XMemPool through its public calls, the figures read_pool_status returns and the
 * bookkeeping header 16 bytes before a block. Bucket sizes double from 16 bytes in bucket 0 to
 * 134217728 in bucket 23, and the expected bucket numbers follow from that: 100 bytes need the
 * 128-byte bucket 3. Free counts are compared exactly, which works because the fixture empties the
 * pool around each test; tests sharing one process must therefore not run at the same time. Tests
 * that damage a header repair it before the final release.
 */
#include "corekit/mempool/xmem_pool.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "corekit/tests/pool_status.h"
#include "log/log_sink.h"

namespace {

// The pool is process-wide: each test starts from empty lists.
class XMemPoolTest : public testing::Test {
 protected:
  void SetUp() override { XMemPool::dealloc_all_in_pool(); }
  void TearDown() override { XMemPool::dealloc_all_in_pool(); }
};

// Overlays the first 4 of the 16 bytes in front of a block. ref reads 1 while the block is handed
// out and 0 once it is released.
struct Header {
  uint16_t bucket_id;
  int16_t ref;
};

// Takes only pointers that came from XMemPool::alloc. Reading the header after a release works
// only while the pool keeps the block in a free list.
Header* header_of(char* block) { return reinterpret_cast<Header*>(block - 16); }

TEST_F(XMemPoolTest, StatusReportHas24BucketLinesAndASummary) {
  PoolStatus status = read_pool_status();
  EXPECT_EQ(status.lines, 25);
  ASSERT_EQ(status.sizes.size(), 24u);
  EXPECT_EQ(status.sizes.front(), 16u);
  EXPECT_EQ(status.sizes.back(), 134217728u);
  EXPECT_GE(status.allocs, 0);
}

TEST_F(XMemPoolTest, SizesLandInTheirBucket) {
  struct Case {
    unsigned size;
    int bucket;
  } cases[] = {{1, 0}, {16, 0}, {17, 1}, {32, 1}, {33, 2}, {64, 2}, {65, 3}, {2097152, 17}};
  for (const Case& c : cases) {
    // Drops what the previous case left behind, so the block released below is the only free one
    // and the other 23 buckets must read 0.
    XMemPool::dealloc_all_in_pool();
    char* block = XMemPool::alloc(c.size, "test");
    ASSERT_NE(block, nullptr) << c.size;
    std::memset(block, 0xab, c.size);
    XMemPool::dealloc(block);
    PoolStatus status = read_pool_status();
    for (int b = 0; b < 24; ++b) EXPECT_EQ(status.free[b], b == c.bucket ? 1u : 0u) << "size " << c.size << " bucket " << b;
  }
}

TEST_F(XMemPoolTest, SizesWithoutABucketAreRefused) {
  EXPECT_EQ(XMemPool::alloc(0, "test"), nullptr);
  EXPECT_EQ(XMemPool::alloc(134217729, "test"), nullptr);
  char* largest = XMemPool::alloc(134217728, "test");  // untouched pages cost nothing
  ASSERT_NE(largest, nullptr);
  XMemPool::dealloc(largest);
}

// The log is not open in this program, so the "too large" record is
// filtered: it costs the mask test only and its values are never read. A
// tag in memory that cannot be read at all shows it.
TEST_F(XMemPoolTest, FilteredRecordIsNeverFormatted) {
  ASSERT_FALSE(Log::isThisSubTypeOpen(0x10000000000000, LOGTYPE_ERROR, 1));
  const long page = sysconf(_SC_PAGESIZE);
  void* unreadable = mmap(nullptr, size_t(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(unreadable, MAP_FAILED);
  EXPECT_EQ(XMemPool::alloc(XMemPool::m_last_bucket_size + 1, static_cast<const char*>(unreadable)), nullptr);
  munmap(unreadable, size_t(page));
}

TEST_F(XMemPoolTest, ReleasedBlockIsReusedAlignedWithItsHeader) {
  char* first = XMemPool::alloc(100, "test");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 16, 0u);
  EXPECT_EQ(header_of(first)->ref, 1);
  EXPECT_EQ(header_of(first)->bucket_id, 3);
  XMemPool::dealloc(first);
  EXPECT_EQ(header_of(first)->ref, 0);
  // 100 and 128 bytes both need bucket 3, so this request can be served with the block just
  // released.
  char* again = XMemPool::alloc(128, "test");
  EXPECT_EQ(again, first);
  EXPECT_EQ(header_of(again)->ref, 1);
  EXPECT_EQ(header_of(again)->bucket_id, 3);
  XMemPool::dealloc(again);
}

TEST_F(XMemPoolTest, BlocksOf4MiBAndMoreGoBackToTheHeap) {
  char* big = XMemPool::alloc(4194304, "test");
  ASSERT_NE(big, nullptr);
  XMemPool::dealloc(big);
  // 4194304 is 16 << 18, so a block the pool had kept would show up in bucket 18.
  EXPECT_EQ(read_pool_status().free[18], 0u);
}

TEST_F(XMemPoolTest, NullReleaseIsCounted) {
  // The counter may already have moved in earlier tests, so only the difference is compared.
  int before = read_pool_status().deallocs;
  XMemPool::dealloc(nullptr);
  EXPECT_EQ(read_pool_status().deallocs, before + 1);
}

TEST_F(XMemPoolTest, DoubleReleaseIsReportedAndListsTheBlockOnce) {
  char* block = XMemPool::alloc(40, "test");
  XMemPool::dealloc(block);
  testing::internal::CaptureStdout();
  XMemPool::dealloc(block);
  std::string report = testing::internal::GetCapturedStdout();
  EXPECT_NE(report.find("XMemPool::dealloc->AllocInfo is wrong.old(bucket id:2,tmp_ref:0 ref:0)-"), std::string::npos)
      << report;
  EXPECT_EQ(read_pool_status().free[2], 1u);
  // Had the second release listed the block again, these two requests would both receive it.
  char* a = XMemPool::alloc(40, "test");
  char* b = XMemPool::alloc(40, "test");
  EXPECT_NE(a, b);
  XMemPool::dealloc(a);
  XMemPool::dealloc(b);
}

TEST_F(XMemPoolTest, DamagedFreeBlockIsReportedAndNeverHandedOut) {
  char* block = XMemPool::alloc(100, "test");
  XMemPool::dealloc(block);
  header_of(block)->ref = 5;  // as a stray write before the block would
  testing::internal::CaptureStdout();
  char* other = XMemPool::alloc(100, "test");
  std::string report = testing::internal::GetCapturedStdout();
  EXPECT_NE(report.find("XMemPool::alloc->AllocInfo is wrong.current(size:100,bucket id:3),old(bucket id:3,ref:5)-"),
            std::string::npos)
      << report;
  EXPECT_NE(other, block);
  XMemPool::dealloc(other);
  header_of(block)->ref = 1;  // hand the dropped block back so nothing leaks
  XMemPool::dealloc(block);
}

TEST_F(XMemPoolTest, BucketIdOutOfRangeIsReportedNotUsed) {
  char* block = XMemPool::alloc(100, "test");
  header_of(block)->bucket_id = 30;
  testing::internal::CaptureStdout();
  XMemPool::dealloc(block);
  std::string report = testing::internal::GetCapturedStdout();
  EXPECT_NE(report.find("bucket id out of range"), std::string::npos) << report;
  // The refused release left the block in use, so putting its real bucket id back is enough for
  // the next release to accept it.
  EXPECT_EQ(header_of(block)->ref, 1);
  header_of(block)->bucket_id = 3;
  XMemPool::dealloc(block);
}

TEST_F(XMemPoolTest, WarmUpFillsTheBucketsInRange) {
  XMemPool::warm_memory(64, 16, 3);  // first bucket above the last: nothing
  PoolStatus cold = read_pool_status();
  for (unsigned units : cold.free) EXPECT_EQ(units, 0u);
  // 20 needs bucket 1 and 100 needs bucket 3, so buckets 1 to 3 get three blocks each; 1000 needs
  // bucket 6 (1024 bytes), which gets two.
  XMemPool::warm_memory(20, 100, 3);
  XMemPool::warm_memory(1000, 2, "tag");
  PoolStatus warm = read_pool_status();
  for (int b = 0; b < 24; ++b) {
    unsigned expected = (b >= 1 && b <= 3) ? 3u : (b == 6 ? 2u : 0u);
    EXPECT_EQ(warm.free[b], expected) << b;
  }
}

}  // namespace
