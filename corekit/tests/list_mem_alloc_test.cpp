/*
 * Covers two allocators: ListMemAlloc, which keeps a bounded number of released units for reuse,
 * and PrivateHeapMemAlloc, whose Destroy releases whatever is still allocated. Both return null
 * for a size of 0 and are checked for 16-byte alignment.
 */
#include "corekit/mempool/list_mem_alloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "corekit/mempool/private_heap_mem_alloc.h"

namespace {

TEST(ListMemAlloc, KeepsAtMostOneUnitMoreThanTheLimit) {
  ListMemAlloc list;
  EXPECT_EQ(list.Allocate(0), nullptr);
  list.SetMaxAllocUnitNum(1);
  void* units[3];
  for (auto& unit : units) {
    unit = list.Allocate(64);
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(unit) % 16, 0u);
    std::memset(unit, 1, 64);
  }
  for (auto* unit : units) list.DeAllocate(unit, 64);
  // With a limit of 1, three releases leave a count of 2: the third unit is not kept, so the next
  // Allocate must return one of the first two.
  EXPECT_EQ(list.get_counter(), 2u);
  void* again = list.Allocate(64);
  EXPECT_TRUE(again == units[0] || again == units[1]);
  EXPECT_EQ(list.get_counter(), 1u);
  list.DeAllocate(again, 64);
  list.Destroy();
  EXPECT_EQ(list.get_counter(), 0u);
}

TEST(ListMemAlloc, NewUnitsStartWithAZeroHeader) {
  ListMemAlloc list;
  auto* unit = static_cast<unsigned char*>(list.Allocate(32));
  // Checked before anything is written to the unit, and only for its first 16 bytes.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(unit[i], 0) << i;
  list.DeAllocate(unit, 32);
  list.DeAllocate(nullptr, 32);
}

TEST(PrivateHeapMemAlloc, DestroyFreesEverythingAndClosesTheHeap) {
  PrivateHeapMemAlloc heap;
  EXPECT_EQ(heap.Allocate(0), nullptr);
  void* a = heap.Allocate(10);
  void* b = heap.Allocate(1000);
  void* c = heap.Allocate(5);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
  heap.DeAllocate(b);
  heap.Destroy();  // frees a and c (the leak checker would tell otherwise)
  // Destroy is final: a size that worked before now yields null.
  EXPECT_EQ(heap.Allocate(10), nullptr);
}

}  // namespace
