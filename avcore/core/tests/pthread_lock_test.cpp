#include "avcore/core/pthread_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "corekit/tests/wait_until.h"

using namespace avcore;

namespace {

int GuardedEarlyReturn(PthreadMutex* mutex, bool leave_early) {
  PthreadMutexGuard guard(mutex);
  if (leave_early) return 1;
  return 2;
}

TEST(PthreadLocks, GuardsReleaseOnEveryWayOut) {
  PthreadMutex mutex;
  EXPECT_EQ(GuardedEarlyReturn(&mutex, true), 1);
  EXPECT_EQ(GuardedEarlyReturn(&mutex, false), 2);
  // Taken again from another thread: it would block forever if a guard had
  // kept it.
  std::thread([&] { PthreadMutexGuard guard(&mutex); }).join();

  PthreadRWLock lock;
  { PthreadReadGuard a(&lock); }
  { PthreadWriteGuard w(&lock); }
  std::thread([&] { PthreadWriteGuard w(&lock); }).join();
  lock.ReadLock();
  lock.Unlock();
  lock.WriteLock();
  lock.Unlock();
}

// Regression: readers that came one after the other kept a registry list
// held for as long as they ran, and a stream's creation waited all that
// time (the export stress test hung under load). A reader that comes while
// a writer waits is now kept out until the writer has had its turn.
TEST(PthreadLocks, AWaitingWriterKeepsLaterReadersOut) {
  PthreadRWLock lock;
  lock.ReadLock();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    PthreadWriteGuard guard(&lock);
    written = true;
  });
  // Shared takes go through until the writer waits; then they are refused.
  EXPECT_TRUE(wait_until([&] {
    if (!lock.TryReadLock()) return true;
    lock.Unlock();
    return false;
  }));
  EXPECT_FALSE(written.load());
  lock.Unlock();
  writer.join();
  EXPECT_TRUE(written.load());
  ASSERT_TRUE(lock.TryReadLock());
  lock.Unlock();
}

}  // namespace
