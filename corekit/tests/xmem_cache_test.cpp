#include "corekit/memcache/xmem_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "corekit/memcache/xstack.h"
#include "corekit/memcache/xtls_mem_pool.h"

namespace {

TEST(XStack, CrossesSubArraysInBothDirections) {
  auto stack = std::make_unique<XStack<char*>>();
  const uintptr_t count = XStack<char*>::SUB_ARRAY_CAPICITY + 10;
  for (uintptr_t i = 1; i <= count; ++i) ASSERT_TRUE(stack->push(reinterpret_cast<char*>(i)));
  char* out = nullptr;
  for (uintptr_t i = count; i >= 1; --i) {
    ASSERT_TRUE(stack->pop(out));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(out), i);
  }
  EXPECT_FALSE(stack->pop(out));
  EXPECT_TRUE(stack->push(out));  // usable again after running dry
}

TEST(XMemCache, SizeLimitsAndAlignment) {
  XMemCache cache;
  EXPECT_EQ(cache.alloc(0, "test"), nullptr);
  EXPECT_EQ(cache.alloc(16777217, "test"), nullptr);
  char* largest = cache.alloc(16777216, "test");
  ASSERT_NE(largest, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(largest) % 16, 0u);
  cache.dealloc(largest);
}

TEST(XMemCache, OwnBlocksComeBackFromItsOwnStack) {
  XMemCache cache;
  char* block = cache.alloc(100, "test");
  std::memset(block, 7, 100);
  cache.dealloc(block);
  EXPECT_EQ(cache.alloc(128, "test"), block);
  cache.dealloc(block);
}

TEST(XMemCache, DoubleReleaseIsReportedAndHarmless) {
  XMemCache cache;
  char* block = cache.alloc(40, "test");
  cache.dealloc(block);
  testing::internal::CaptureStdout();
  cache.dealloc(block);
  std::string report = testing::internal::GetCapturedStdout();
  EXPECT_NE(report.find("XMemPool::dealloc->AllocInfo is wrong.old(bucket id:2,tmp_ref:0 ref:0)"), std::string::npos)
      << report;
  char* a = cache.alloc(40, "test");
  char* b = cache.alloc(40, "test");
  EXPECT_NE(a, b);
  cache.dealloc(a);
  cache.dealloc(b);
}

// A bucket no other test uses, so the shared queue holds only our block.
constexpr unsigned kCrossSize = 3000;

TEST(XTLSMemPool, CrossThreadReleaseIsReusedThroughTheSharedQueue) {
  char* block = nullptr;
  std::thread([&] { block = XTLSMemPool::alloc(kCrossSize, "test"); }).join();
  ASSERT_NE(block, nullptr);
  // Released by a thread whose cache did not hand it out: to the shared
  // queue, from which a thread with an empty stack takes it.
  std::thread([&] {
    char* own = XTLSMemPool::alloc(16, "test");  // this thread now has a cache
    XTLSMemPool::dealloc(block);
    XTLSMemPool::dealloc(own);
  }).join();
  char* reused = nullptr;
  std::thread([&] {
    reused = XTLSMemPool::alloc(kCrossSize, "test");
    XTLSMemPool::dealloc(reused);
  }).join();
  EXPECT_EQ(reused, block);
}

// Released twice by a thread whose cache did not hand it out: the second
// release is reported with what it read and what it found, and the block
// lies in the shared queue once (two allocations get two blocks).
TEST(XTLSMemPool, CrossThreadDoubleReleaseIsReportedOnce) {
  constexpr unsigned kSize = kCrossSize * 4;  // a bucket of its own
  char* block = nullptr;
  std::thread([&] { block = XTLSMemPool::alloc(kSize, "test"); }).join();
  ASSERT_NE(block, nullptr);
  std::string report;
  std::thread([&] {
    char* own = XTLSMemPool::alloc(16, "test");
    XTLSMemPool::dealloc(block);
    testing::internal::CaptureStdout();
    XTLSMemPool::dealloc(block);
    report = testing::internal::GetCapturedStdout();
    XTLSMemPool::dealloc(own);
  }).join();
  EXPECT_NE(report.find("XMemPool::dealloc->AllocInfo is wrong.old(bucket id:10,tmp_ref:0 ref:0)"), std::string::npos)
      << report;
  char* first = nullptr;
  char* second = nullptr;
  std::thread([&] {
    first = XTLSMemPool::alloc(kSize, "test");
    second = XTLSMemPool::alloc(kSize, "test");
    XTLSMemPool::dealloc(first);
    XTLSMemPool::dealloc(second);
  }).join();
  EXPECT_EQ(first, block);
  EXPECT_NE(second, block);
}

TEST(XTLSMemPool, FirstAllocOnAThreadMakesOneCache) {
  std::string printed;
  std::thread([&] {
    testing::internal::CaptureStdout();
    char* a = XTLSMemPool::alloc(10, "test");
    char* b = XTLSMemPool::alloc(20, "test");
    printed = testing::internal::GetCapturedStdout();
    XTLSMemPool::dealloc(a);
    XTLSMemPool::dealloc(b);
  }).join();
  EXPECT_EQ(printed.find("new xmemchae"), 0u) << printed;
  EXPECT_EQ(printed.find("new xmemchae", 1), std::string::npos) << printed;
}

TEST(XTLSMemPool, ReleaseOnAThreadWithoutCacheIsKept) {
  char* block = XTLSMemPool::alloc(kCrossSize * 2, "test");
  std::thread([&] { XTLSMemPool::dealloc(block); }).join();  // that thread never allocated
  char* reused = nullptr;
  std::thread([&] {
    reused = XTLSMemPool::alloc(kCrossSize * 2, "test");
    XTLSMemPool::dealloc(reused);
  }).join();
  EXPECT_EQ(reused, block);
}

}  // namespace
