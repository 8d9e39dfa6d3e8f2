/*
 * Exercises the timer queue on its real thread and clock. Callbacks report through a counter or
 * events that the test thread blocks on, so the checks don't depend on sleeps. Where a timer must
 * have stayed silent, a later one-shot is run through the same queue first, because callbacks run
 * one after another there. Callbacks capture test locals by reference, so a timer has to be
 * removed or have fired before those locals go.
 */
#include "platform/timer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/event.h"

namespace {

// Counts calls and lets the test wait until a number was reached.
class Counter {
 public:
  void hit() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  void wait_for(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before sleeping, so hits that came before this call count too.
    changed_.wait(lock, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

TEST(TimerQueueTest, PeriodicTimerKeepsFiringUntilRemoved) {
  plat::TimerQueue queue;
  Counter counter;
  plat::TimerQueue::TimerId id = queue.create(0, 1, [&] { counter.hit(); });
  ASSERT_NE(id, 0u);
  counter.wait_for(5);
  EXPECT_TRUE(queue.remove(id));
  // The count is final here, since remove() has waited for a callback in progress.
  int after = counter.count();
  EXPECT_FALSE(queue.remove(id));
  // A one-shot timer queued behind proves the removed one fired no more.
  Counter once;
  ASSERT_NE(queue.create(0, 0, [&] { once.hit(); }), 0u);
  once.wait_for(1);
  EXPECT_EQ(counter.count(), after);
}

TEST(TimerQueueTest, RemoveReturnsOnlyAfterTheRunningCallbackFinished) {
  plat::TimerQueue queue;
  plat::Event entered(plat::Event::Reset::manual);
  plat::Event release(plat::Event::Reset::manual);
  std::atomic<bool> finished{false};
  plat::TimerQueue::TimerId id = queue.create(0, 1, [&] {
    entered.set();
    // Holds the callback open, so a remove() that comes now finds it running and has to wait.
    release.wait(-1);
    finished = true;
  });
  entered.wait(-1);
  std::atomic<bool> finished_when_removed{false};
  std::thread remover([&] {
    queue.remove(id);
    // remove() may start before or after the release; either way finished must be true once it
    // returns.
    finished_when_removed = finished.load();
  });
  release.set();
  remover.join();
  EXPECT_TRUE(finished_when_removed);
}

TEST(TimerQueueTest, CallbackMayRemoveItsOwnTimer) {
  plat::TimerQueue queue;
  Counter counter;
  std::atomic<plat::TimerQueue::TimerId> self{0};
  plat::Event created(plat::Event::Reset::manual);
  plat::TimerQueue::TimerId id = queue.create(0, 1, [&] {
    // The timer can fire before create() has returned; waiting here keeps self from being read as
    // 0.
    created.wait(-1);
    counter.hit();
    EXPECT_TRUE(queue.remove(self.load()));
  });
  self = id;
  created.set();
  counter.wait_for(1);
  Counter once;
  queue.create(0, 0, [&] { once.hit(); });
  once.wait_for(1);
  EXPECT_EQ(counter.count(), 1);
}

TEST(TimerQueueTest, CallbacksOfDifferentTimersNeverOverlap) {
  plat::TimerQueue queue;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  Counter counter;
  auto body = [&] {
    // fetch_add returns the old value, so anything but 0 means another callback is still inside.
    if (inside.fetch_add(1) != 0) ++overlaps;
    std::this_thread::yield();
    inside.fetch_sub(1);
    counter.hit();
  };
  auto a = queue.create(0, 1, body);
  auto b = queue.create(0, 1, body);
  auto c = queue.create(0, 2, body);
  counter.wait_for(60);
  queue.remove(a);
  queue.remove(b);
  queue.remove(c);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(TimerQueueTest, CreateAndRemoveFromManyThreadsWhileTicking) {
  plat::TimerQueue queue;
  std::atomic<int> ticks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto id = queue.create(0, 1, [&] { ++ticks; });
        ASSERT_NE(id, 0u);
        std::this_thread::yield();
        EXPECT_TRUE(queue.remove(id));
      }
    });
  }
  for (auto& t : threads) t.join();
  SUCCEED() << ticks.load() << " ticks";
}

// The queue waits for the earliest due time; removing that timer during the
// wait must not leave the wait reading it (found by ASan).
TEST(TimerQueueTest, RemovingTheTimerTheQueueWaitsForIsSafe) {
  plat::TimerQueue queue;
  for (int i = 0; i < 20; ++i) {
    // Due in 3,600,000 ms, an hour, so it is still pending when removed; the yield gives the
    // queue's thread a chance to start waiting for it.
    auto id = queue.create(3600 * 1000, 0, [] {});
    std::this_thread::yield();
    EXPECT_TRUE(queue.remove(id));
  }
  Counter once;
  queue.create(0, 0, [&] { once.hit(); });
  once.wait_for(1);
}

TEST(TimerQueueTest, EmptyCallbackIsRefused) {
  plat::TimerQueue queue;
  EXPECT_EQ(queue.create(0, 20, nullptr), 0u);
}

}  // namespace
