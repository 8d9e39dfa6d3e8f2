// XExtentLock: overlapping ranges wait, disjoint ranges proceed, waiters
// move behind the range they overlap next, and try_lock neither waits nor
// queues. Plus the event pool that the blocking lock draws on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/gmhelper/gm_sys_event.h"
#include "corekit/tests/xlock_recorder.h"
#include "corekit/xlock/xextent_lock.h"
#include "corekit/xlock/xlock_event_pool.h"
#include "corekit/xlock/xlock_thread_pool.h"

namespace {

using Names = std::vector<std::string>;
using XExtentLockTest = OneWorkerPool;

TEST_F(XExtentLockTest, OverlapWaitsDisjointProceedsAndAWaiterMovesBehindTheNextOverlap) {
  XExtentLock lock;
  GrantLog log;
  Recorder low(log, "low"), high(log, "high"), middle(log, "middle");
  lock.asyn_lock(0, 99, &low);
  lock.asyn_lock(100, 199, &high);  // disjoint: at once
  lock.asyn_lock(99, 100, &middle);
  ASSERT_EQ(log.order(), (Names{"low", "high"}));
  EXPECT_EQ(log.grants()[1].thread, test_thread_);

  lock.unlock(0, 99);  // middle still overlaps [100, 199]
  EXPECT_EQ(log.size(), 2u);
  Recorder probe(log, "probe");
  EXPECT_TRUE(lock.try_lock(0, 98));  // [0, 99] is free again
  lock.unlock(0, 98);

  lock.unlock(100, 199);
  ASSERT_TRUE(log.wait_for(3));
  Grant granted = log.grants()[2];
  EXPECT_EQ(granted.who, "middle");
  EXPECT_EQ(granted.a, 99u);
  EXPECT_EQ(granted.b, 100u);
  EXPECT_EQ(granted.thread, pool_thread_);
  lock.unlock(99, 100);
}

TEST_F(XExtentLockTest, ReleasedRangeGrantsItsDisjointWaitersAndRequeuesTheOverlappingOnes) {
  XExtentLock lock;
  GrantLog log;
  Recorder holder(log, "holder"), a(log, "a"), b(log, "b"), c(log, "c");
  lock.asyn_lock(0, 30, &holder);
  lock.asyn_lock(0, 10, &a);
  lock.asyn_lock(5, 15, &b);   // overlaps a
  lock.asyn_lock(20, 30, &c);  // overlaps neither a nor b
  lock.unlock(0, 30);
  ASSERT_TRUE(log.wait_for(3));
  EXPECT_EQ(log.order(), (Names{"holder", "a", "c"}));
  lock.unlock(20, 30);
  EXPECT_EQ(log.size(), 3u);  // b waits for a
  lock.unlock(0, 10);
  ASSERT_TRUE(log.wait_for(4));
  EXPECT_EQ(log.order().back(), "b");
  lock.unlock(5, 15);
}

TEST(XExtentLockTryLock, TakesOnlyWhenNothingOverlapsAndQueuesNothingOtherwise) {
  XExtentLock lock;
  ASSERT_TRUE(lock.try_lock(10, 20));
  ASSERT_TRUE(lock.try_lock(40, 50));
  struct Case {
    uint64_t start, end;
    bool free;
  };
  const Case cases[] = {
      {0, 9, true},    {0, 10, false},   {20, 30, false}, {21, 39, true},   {15, 15, false},
      {50, 60, false}, {51, 1000, true}, {0, 100, false}, {30, 40, false}, {UINT64_MAX, UINT64_MAX, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lock.try_lock(c.start, c.end), c.free) << c.start << ".." << c.end;
    if (c.free) lock.unlock(c.start, c.end);
  }
  // The refused requests left nothing behind: once the holders go, every
  // one of them is free.
  lock.unlock(10, 20);
  lock.unlock(40, 50);
  for (const Case& c : cases) {
    EXPECT_TRUE(lock.try_lock(c.start, c.end)) << c.start << ".." << c.end;
    lock.unlock(c.start, c.end);
  }
}

TEST(XExtentLockUnlock, AStartThatIsNotHeldChangesNothing) {
  XExtentLock lock;
  GrantLog log;
  Recorder holder(log, "holder"), waiter(log, "waiter");
  lock.asyn_lock(0, 9, &holder);
  lock.asyn_lock(5, 6, &waiter);
  lock.unlock(5, 9);
  lock.unlock(1, 9);
  EXPECT_FALSE(lock.try_lock(0, 0));
  EXPECT_EQ(log.size(), 1u);
  lock.unlock(0, 9);
  EXPECT_EQ(log.order(), (Names{"holder", "waiter"}));  // no pool: on this thread
  lock.unlock(5, 6);
}

TEST(XExtentLockUnlock, EndBelowStartIsOnePosition) {
  XExtentLock lock;
  ASSERT_TRUE(lock.try_lock(7, 3));
  EXPECT_FALSE(lock.try_lock(7, 7));
  EXPECT_TRUE(lock.try_lock(8, 8));
  EXPECT_TRUE(lock.try_lock(0, 6));
}

// Blocking and asynchronous holders take overlapping ranges of a few
// shared cells and add to each cell with a read, a yield and a write: two
// holders of one cell at a time lose an addition, so every cell must end
// at exactly the number of ranges that covered it.
TEST(XExtentLockStress, BlockingAndAsynchronousHoldersNeverOverlap) {
  ASSERT_TRUE(start_xlock_thread_pool(3));
  XExtentLock lock;
  int cells[8] = {};
  auto add_to = [&](uint64_t start, uint64_t end) {
    for (uint64_t c = start; c <= end; ++c) {
      const int value = cells[c];
      std::this_thread::yield();
      cells[c] = value + 1;
    }
  };
  // Adds to its range when granted, then gives the range back.
  struct AddWhenGranted : ExtentLockNotifier {
    XExtentLock* lock;
    std::function<void(uint64_t, uint64_t)> add;
    std::atomic<int>* granted;
    void on_lock(uint64_t start, uint64_t end) override {
      add(start, end);
      lock->unlock(start, end);
      granted->fetch_add(1);
      granted->notify_all();
    }
  };
  constexpr int kThreads = 4, kRounds = 300;
  auto range_of = [](int t, int i) {
    uint64_t start = uint64_t((t + i) % 8), end = std::min<uint64_t>(start + uint64_t(i % 3), 7);
    return std::pair{start, end};
  };
  int expected[8] = {};
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kRounds; ++i)
      for (uint64_t c = range_of(t, i).first; c <= range_of(t, i).second; ++c) ++expected[c];
  std::atomic<int> granted{0};
  std::vector<AddWhenGranted> notifiers(kThreads / 2 * kRounds);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const auto [start, end] = range_of(t, i);
        if (t % 2 == 0) {  // blocking
          lock.lock(start, end);
          add_to(start, end);
          lock.unlock(start, end);
          granted.fetch_add(1);
          granted.notify_all();
        } else {  // asynchronous
          AddWhenGranted& notifier = notifiers[size_t(t / 2 * kRounds + i)];
          notifier.lock = &lock;
          notifier.add = add_to;
          notifier.granted = &granted;
          EXPECT_TRUE(lock.asyn_lock(start, end, &notifier));
        }
      }
    });
  for (auto& thread : threads) thread.join();
  for (int now = granted.load(); now < kThreads * kRounds; now = granted.load()) granted.wait(now);
  for (int c = 0; c < 8; ++c) EXPECT_EQ(cells[c], expected[c]) << "cell " << c;
  EXPECT_TRUE(lock.try_lock(0, 7));
  lock.unlock(0, 7);
  stop_xlock_thread_pool();
}

// The pool is process-wide and counted, so its whole life is one test.
TEST(XLockEventPool, PopBeforeInitThenReuseThenCloseAtTheLastUninit) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(xlock_pool_pop_event(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "must init XLockEventPool before pop\n");

  // The blocking lock does not need the pool.
  XExtentLock lock;
  lock.lock(0, 9);
  EXPECT_FALSE(lock.try_lock(5, 5));
  lock.unlock(0, 9);

  ASSERT_TRUE(init_xlock_event_pool(2));
  ASSERT_TRUE(init_xlock_event_pool(8));  // counted; the capacity stays 2
  GMSysEvent* first = xlock_pool_pop_event();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->wait(0), -1);
  first->set();
  xlock_pool_push_event(first);
  GMSysEvent* again = xlock_pool_pop_event();
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->wait(0), -1);  // handed out unsignalled
  xlock_pool_push_event(again);
  xlock_pool_push_event(nullptr);

  lock.lock(3, 4);  // through the pool
  lock.unlock(3, 4);

  EXPECT_EQ(uninit_xlock_event_pool(), 1);
  GMSysEvent* still = xlock_pool_pop_event();
  EXPECT_NE(still, nullptr);
  xlock_pool_push_event(still);
  EXPECT_EQ(uninit_xlock_event_pool(), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(xlock_pool_pop_event(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(uninit_xlock_event_pool(), 0);

  lock.lock(3, 4);  // still fine without the pool
  lock.unlock(3, 4);
}

}  // namespace
