// The quick timer queue on its own thread and the real clock: timers fire
// from any adding thread, and the last reference may go anywhere, inside a
// timer's callback too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "corekit/tests/wait_until.h"
#include "evmodel/quick_timer.h"

namespace {

struct Counter {
  std::atomic<int> due{0};
  std::atomic<int> cancelled{0};
  void on_due(bool was_cancelled, void*) { (was_cancelled ? cancelled : due).fetch_add(1); }
};

// Drops the queue's last reference from inside its callback.
struct LastHolder {
  GMQuickTimerQueue<LastHolder> queue;
  std::atomic<bool> called{false};
  void on_due(bool, void*) {
    queue = GMQuickTimerQueue<LastHolder>();
    called = true;
  }
};

}  // namespace

TEST(QuickTimerThread, TimersFromManyThreadsFireOnce) {
  Counter counter;
  GMEmbedSmartPtr<GMQuickTimer> timer(new GMQuickTimer());
  ASSERT_TRUE(timer->Start());
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t)
    adders.emplace_back([&, t] {
      GMQuickTimerQueue<Counter> queue(timer.get());
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(queue.SetTimer(uint32_t((i + t) % 40), &counter, &Counter::on_due, nullptr));
    });
  for (std::thread& adder : adders) adder.join();
  ASSERT_TRUE(wait_until([&] { return counter.due.load() == kThreads * kEach; }));

  GMQuickTimerQueue<Counter> queue(timer.get());
  ASSERT_TRUE(queue.SetTimer(600000, &counter, &Counter::on_due, nullptr));
  timer = nullptr;
  queue = GMQuickTimerQueue<Counter>();  // joins the thread, fires the rest
  EXPECT_EQ(counter.cancelled.load(), 1);
  EXPECT_EQ(counter.due.load(), kThreads * kEach);
}

TEST(QuickTimerThread, LastReferenceDroppedInsideCallback) {
  LastHolder holder;
  Counter counter;
  GMQuickTimerQueue<Counter> other;
  {
    auto* timer = new GMQuickTimer();
    holder.queue.set(timer);
    other.set(timer);
    ASSERT_TRUE(timer->Start());
    ASSERT_TRUE(other.SetTimer(600000, &counter, &Counter::on_due, nullptr));
    ASSERT_TRUE(holder.queue.SetTimer(1, &holder, &LastHolder::on_due, nullptr));
  }
  other = GMQuickTimerQueue<Counter>();
  ASSERT_TRUE(wait_until([&] { return holder.called.load(); }));
  // The thread finishes on its own and fires the far timer as cancelled.
  ASSERT_TRUE(wait_until([&] { return counter.cancelled.load() == 1; }));
}

// An idle queue sleeps: while a timer waits 600 ms the thread passes to
// sort it in and to fire it (a slot boundary may cost one more), not every
// 15 ms.
TEST(QuickTimerThread, IdleQueuePassesOnlyWhenATimerIsDue) {
  Counter counter;
  GMEmbedSmartPtr<GMQuickTimer> timer(new GMQuickTimer());
  ASSERT_TRUE(timer->Start());
  GMQuickTimerQueue<Counter> queue(timer.get());
  ASSERT_TRUE(queue.SetTimer(0, &counter, &Counter::on_due, nullptr));
  ASSERT_TRUE(wait_until([&] { return counter.due.load() == 1; }));
  const uint64_t before = timer->thread_passes();
  ASSERT_TRUE(queue.SetTimer(600, &counter, &Counter::on_due, nullptr));
  ASSERT_TRUE(wait_until([&] { return counter.due.load() == 2; }));
  EXPECT_LE(timer->thread_passes() - before, 3u);
}
