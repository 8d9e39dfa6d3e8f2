// Many threads allocating, stamping, passing on and releasing blocks at
// once: a block handed to two holders shows up as a torn stamp.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "corekit/memcache/xtls_mem_pool.h"
#include "corekit/mempool/xmem_pool.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 4000;

// A block together with what its holder wrote into it, so that whichever thread releases it can
// check it without knowing who allocated it.
struct Held {
  char* block;
  unsigned size;
  uint8_t stamp;
};

// Fills the whole block, so a second holder of any part of it overwrites bytes that intact() later
// compares.
void stamp(const Held& held) { std::memset(held.block, held.stamp, held.size); }

bool intact(const Held& held) {
  for (unsigned i = 0; i < held.size; ++i)
    if (uint8_t(held.block[i]) != held.stamp) return false;
  return true;
}

// Each thread keeps a few blocks, and hands every fourth one to a shared
// box from which any thread releases it.
template <typename Alloc, typename Free>
void run(Alloc alloc, Free release) {
  std::mutex box_mutex;
  std::vector<Held> box;
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with the thread index makes each thread draw the same sequence on every run; only
      // the interleaving varies.
      std::mt19937 random(t);
      std::vector<Held> mine;
      for (int round = 0; round < kRounds; ++round) {
        unsigned size = 1u + random() % 600;
        // The cast keeps the low 8 bits, so neighbouring threads differ in the same round: thread
        // 2 in round 200 gives 262, stored as 6.
        Held held{alloc(size), size, uint8_t(t * 31 + round)};
        if (!held.block) continue;
        stamp(held);
        mine.push_back(held);
        if (round % 4 == 0) {
          std::lock_guard<std::mutex> guard(box_mutex);
          box.push_back(mine.back());
          mine.pop_back();
          // The oldest entry is checked and released by whichever thread finds 17 in the box,
          // usually not the one that allocated it. The lock is held throughout, so no other thread
          // can take the same entry.
          if (box.size() > 16) {
            if (!intact(box.front())) torn++;
            release(box.front().block);
            box.erase(box.begin());
          }
        }
        if (mine.size() > 8) {
          // Copied out first, because erasing moves the vector's elements. Releasing a random one
          // of the nine mixes the order in which blocks go back.
          Held old = mine[random() % mine.size()];
          std::erase_if(mine, [&](const Held& h) { return h.block == old.block; });
          if (!intact(old)) torn++;
          release(old.block);
        }
      }
      for (const Held& held : mine) {
        if (!intact(held)) torn++;
        release(held.block);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // All threads have been joined, so the box is read without its mutex.
  for (const Held& held : box) {
    if (!intact(held)) torn++;
    release(held.block);
  }
  EXPECT_EQ(torn.load(), 0);
}

TEST(MemStress, PoolNeverHandsABlockToTwoHolders) {
  run([](unsigned size) { return XMemPool::alloc(size, "stress"); }, [](char* block) { XMemPool::dealloc(block); });
}

// The box makes threads release blocks that other threads allocated, which is the demanding case
// for per-thread caches.
TEST(MemStress, ThreadCachesNeverHandABlockToTwoHolders) {
  run([](unsigned size) { return XTLSMemPool::alloc(size, "stress"); },
      [](char* block) { XTLSMemPool::dealloc(block); });
}

}  // namespace
