// XLock and XRWLock: who is granted when, in which order, on which thread.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "corekit/tests/xlock_recorder.h"
#include "corekit/xlock/xlock.h"
#include "corekit/xlock/xlock_thread_pool.h"
#include "corekit/xlock/xrw_lock.h"

namespace {

using Names = std::vector<std::string>;

using XLockTest = OneWorkerPool;

TEST_F(XLockTest, FreeLockGrantsAtOnceAndWaitersFollowInArrivalOrderOnThePool) {
  XLock lock;
  GrantLog log;
  Recorder first(log, "first"), second(log, "second"), third(log, "third");
  lock.asyn_lock(&first, 1);
  ASSERT_EQ(log.size(), 1u);  // granted inside the call
  EXPECT_EQ(log.grants()[0].thread, test_thread_);
  lock.asyn_lock(&second, 2);
  lock.asyn_lock(&third, 3);
  EXPECT_EQ(log.size(), 1u);

  lock.unlock();
  ASSERT_TRUE(log.wait_for(2));
  lock.unlock();
  ASSERT_TRUE(log.wait_for(3));
  EXPECT_EQ(log.order(), (Names{"first", "second", "third"}));
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(log.grants()[i].thread, pool_thread_);
    EXPECT_EQ(log.grants()[i].a, i + 1);
  }

  // The last unlock frees the lock: the next request is granted at once.
  lock.unlock();
  Recorder fourth(log, "fourth");
  lock.asyn_lock(&fourth, 4);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log.grants()[3].thread, test_thread_);
  lock.unlock();
}

TEST(XLockWithoutPool, GrantRunsOnTheUnlockingThread) {
  XLock lock;
  GrantLog log;
  Recorder first(log, "first"), second(log, "second");
  lock.asyn_lock(&first, 0);
  lock.asyn_lock(&second, 0);
  std::thread::id unlocker;
  std::thread([&] {
    unlocker = std::this_thread::get_id();
    lock.unlock();
  }).join();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log.grants()[1].thread, unlocker);
  lock.unlock();
}

// A notifier that holds the lock for a moment, checks nobody else holds it,
// and passes it on from inside its own grant.
class ExclusiveWork : public XLock::XLockNotifier {
 public:
  ExclusiveWork(XLock& lock, GrantLog& log, int& inside) : lock_(lock), log_(log), inside_(inside) {}
  void on_lock(uint64_t arg) override {
    ++inside_;  // a plain int: a second holder is a data race TSan reports
    EXPECT_EQ(inside_, 1);
    --inside_;
    log_.add({"work", arg, 0, std::this_thread::get_id()});
    lock_.unlock();
  }

 private:
  XLock& lock_;
  GrantLog& log_;
  int& inside_;
};

TEST(XLockStress, RequestsFromManyThreadsAreGrantedOnceEachAndNeverTogether) {
  ASSERT_TRUE(start_xlock_thread_pool(4));
  XLock lock;
  GrantLog log;
  int inside = 0;
  ExclusiveWork work(lock, log, inside);
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) lock.asyn_lock(&work, uint64_t(t * kEach + i));
    });
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(log.wait_for(kThreads * kEach));
  std::vector<int> seen(kThreads * kEach, 0);
  for (const Grant& grant : log.grants()) ++seen[grant.a];
  for (int count : seen) EXPECT_EQ(count, 1);
  stop_xlock_thread_pool();
}

using XRWLockTest = OneWorkerPool;
constexpr uint64_t kPatient = 1000000000;  // a writer that is never overdue
constexpr uint64_t kImpatient = 0;         // overdue at the first reader's release

TEST_F(XRWLockTest, ReadersShareWhileAPatientWriterWaitsAndTheLastReaderGrantsIt) {
  XRWLock lock;
  GrantLog log;
  Recorder r1(log, "r1"), r2(log, "r2"), r3(log, "r3"), w(log, "w");
  lock.asyn_rlock(&r1, 0);
  lock.asyn_rlock(&r2, 0);
  lock.asyn_wlock(&w, 0, kPatient);
  lock.asyn_rlock(&r3, 0);  // joins the readers ahead of the writer
  ASSERT_EQ(log.order(), (Names{"r1", "r2", "r3"}));
  for (const Grant& grant : log.grants()) EXPECT_EQ(grant.thread, test_thread_);

  lock.unrlock();
  lock.unrlock();
  EXPECT_EQ(log.size(), 3u);
  lock.unrlock();
  ASSERT_TRUE(log.wait_for(4));
  Grant writer = log.grants()[3];
  EXPECT_EQ(writer.who, "w");
  EXPECT_EQ(writer.b, 1u);  // exclusive
  EXPECT_EQ(writer.thread, pool_thread_);
  lock.unwlock();
}

TEST_F(XRWLockTest, OverdueWriterMakesNewReadersQueueBehindIt) {
  XRWLock lock;
  GrantLog log;
  Recorder r1(log, "r1"), r2(log, "r2"), late(log, "late"), w(log, "w");
  lock.asyn_rlock(&r1, 0);
  lock.asyn_rlock(&r2, 0);
  lock.asyn_wlock(&w, 0, kImpatient);
  lock.unrlock();  // r1 leaves and finds the writer overdue
  lock.asyn_rlock(&late, 0);
  EXPECT_EQ(log.order(), (Names{"r1", "r2"}));

  lock.unrlock();  // r2, the last reader
  ASSERT_TRUE(log.wait_for(3));
  lock.unwlock();
  ASSERT_TRUE(log.wait_for(4));
  EXPECT_EQ(log.order(), (Names{"r1", "r2", "w", "late"}));
  EXPECT_EQ(log.grants()[3].b, 0u);
  EXPECT_EQ(log.grants()[3].thread, pool_thread_);
  lock.unrlock();
}

TEST_F(XRWLockTest, WriterReleaseGrantsTheHeadReadersTogetherAndKeepsTheNextWriterQueued) {
  XRWLock lock;
  GrantLog log;
  Recorder w1(log, "w1"), r1(log, "r1"), r2(log, "r2"), r3(log, "r3"), w2(log, "w2"), r4(log, "r4");
  lock.asyn_wlock(&w1, 0, kPatient);
  for (Recorder* reader : {&r1, &r2, &r3}) lock.asyn_rlock(reader, 0);
  lock.asyn_wlock(&w2, 0, kPatient);
  lock.asyn_rlock(&r4, 0);

  lock.unwlock();
  ASSERT_TRUE(log.wait_for(4));
  EXPECT_EQ(log.order(), (Names{"w1", "r1", "r2", "r3"}));
  lock.unrlock();
  lock.unrlock();
  EXPECT_EQ(log.size(), 4u);  // w2 waits for the third reader
  lock.unrlock();
  ASSERT_TRUE(log.wait_for(5));
  EXPECT_EQ(log.order().back(), "w2");
  lock.unwlock();
  ASSERT_TRUE(log.wait_for(6));
  EXPECT_EQ(log.order().back(), "r4");
  lock.unrlock();
}

TEST_F(XRWLockTest, WritersFollowEachOtherInArrivalOrder) {
  XRWLock lock;
  GrantLog log;
  Recorder w1(log, "w1"), w2(log, "w2"), r(log, "r"), w3(log, "w3");
  lock.asyn_wlock(&w1, 1, kPatient);
  lock.asyn_wlock(&w2, 2, kPatient);
  lock.asyn_rlock(&r, 3);
  lock.asyn_wlock(&w3, 4, kPatient);
  for (size_t granted = 2; granted <= 4; ++granted) {
    if (log.order().back() == "r")
      lock.unrlock();
    else
      lock.unwlock();
    ASSERT_TRUE(log.wait_for(granted));
  }
  EXPECT_EQ(log.order(), (Names{"w1", "w2", "r", "w3"}));
  lock.unwlock();
}

TEST(XRWLockRelease, UnbalancedReleasesAreIgnored) {
  XRWLock lock;
  GrantLog log;
  Recorder r(log, "r"), w(log, "w");
  lock.unrlock();
  lock.unwlock();
  lock.asyn_rlock(&r, 0);
  lock.unwlock();             // a reader holds: not a writer's release
  lock.asyn_wlock(&w, 0, 0);  // so the writer still waits
  EXPECT_EQ(log.order(), (Names{"r"}));
  lock.unrlock();
  EXPECT_EQ(log.order(), (Names{"r", "w"}));  // no pool: on this thread
  lock.unwlock();
}

TEST(XLockThreadPool, StartsAreCountedAndTheLastStopEndsThePool) {
  struct Nothing : ITask {
    void execute() override { delete this; }
  };
  Nothing* task = new Nothing;
  EXPECT_FALSE(add_xlock_task(task));  // not started: still ours
  ASSERT_TRUE(start_xlock_thread_pool(2));
  ASSERT_TRUE(start_xlock_thread_pool(0));
  stop_xlock_thread_pool();
  EXPECT_TRUE(add_xlock_task(task));
  stop_xlock_thread_pool();
  task = new Nothing;
  EXPECT_FALSE(add_xlock_task(task));
  stop_xlock_thread_pool();  // one too many: ignored
  ASSERT_TRUE(start_xlock_thread_pool(1));
  EXPECT_TRUE(add_xlock_task(task));
  stop_xlock_thread_pool();
}

}  // namespace
