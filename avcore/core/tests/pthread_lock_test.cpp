#include "avcore/core/pthread_lock.h"

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
