// Looking a stream up by identifier, as every frame does, allocates nothing.
// This program replaces the global operator new to count allocations.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "avcore/core/stream_manager.h"
#include "avcore/core/tests/fake_stream.h"

using namespace avcore;

// GCC pairs the replaced operators below with the calls it inlines and then
// takes free() of new's memory for a mismatch; they are one matched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(RegistryLookup, LockAndUnlockAllocateNothing) {
  StreamManager sm;
  for (int i = 0; i < 100; ++i) ASSERT_GT(sm.AddStream(VIDEO_RECV, std::make_unique<avtest::FakeStream>()), 0);
  long before = g_allocations.load();
  int code = 0;
  int found = 0;
  for (int round = 0; round < 1000; ++round) {
    for (int id = 101; id <= 200; id += 33) {
      if (sm.LockStream(id, &code) != nullptr) ++found;
      sm.UnlockStream(id);
    }
  }
  EXPECT_EQ(g_allocations.load() - before, 0);
  EXPECT_EQ(found, 4000);
  sm.Release();
}

}  // namespace
