#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/gmhelper/gm_lock.h"
#include "base/gmhelper/gm_rw_lock.h"
#include "base/gmhelper/semaphore_rw_lock.h"
#include "base/gmhelper/tests/test_support.h"
#include "platform/event.h"

using gm_test::wait_until;

namespace {

void expect_counts(SemaphoreRWLock& lock, int32_t readers, int32_t writers, int32_t state) {
  SemaphoreRWLock::Counts counts = lock.counts();
  EXPECT_EQ(counts.waiting_readers, readers);
  EXPECT_EQ(counts.waiting_writers, writers);
  EXPECT_EQ(counts.state, state);
}

}  // namespace

// Two readers hold; a writer waits; later readers queue behind the writer;
// the last reader's release hands the lock to the writer, and the writer's
// release hands it to every waiting reader at once.
TEST(SemaphoreRWLock, WritersPreferredAndOwnershipHandedOver) {
  SemaphoreRWLock lock;
  lock.lockShared();
  lock.lockShared();
  expect_counts(lock, 0, 0, 2);

  std::atomic<bool> writer_in{false};
  plat::Event writer_may_leave(plat::Event::Reset::manual);
  SemaphoreRWLock::Counts after_writer_release{};
  std::thread writer([&] {
    lock.lockExclusive();
    writer_in = true;
    writer_may_leave.wait(-1);
    lock.unlock();
    after_writer_release = lock.counts();
  });
  ASSERT_TRUE(wait_until([&] { return lock.counts().waiting_writers == 1; }));

  std::atomic<int> readers_in{0};
  auto reader = [&] {
    lock.lockShared();
    ++readers_in;
  };
  std::thread third(reader), fourth(reader);
  ASSERT_TRUE(wait_until([&] { return lock.counts().waiting_readers == 2; }));
  expect_counts(lock, 2, 1, 2);

  lock.unlock();  // one reader left: the writer still waits
  expect_counts(lock, 2, 1, 1);
  EXPECT_FALSE(writer_in);

  lock.unlock();  // the last reader wakes the writer, already counted as holder
  expect_counts(lock, 2, 0, -1);
  ASSERT_TRUE(wait_until([&] { return writer_in.load(); }));
  EXPECT_EQ(readers_in, 0);

  writer_may_leave.set();
  writer.join();
  EXPECT_EQ(after_writer_release.state, 2);  // both readers admitted in one release
  EXPECT_EQ(after_writer_release.waiting_readers, 0);
  third.join();
  fourth.join();
  EXPECT_EQ(readers_in, 2);

  lock.unlock();
  lock.unlock();
  expect_counts(lock, 0, 0, 0);
}

TEST(SemaphoreRWLock, ExclusiveHoldMakesWritersAndReadersWait) {
  SemaphoreRWLock lock;
  lock.lockExclusive();
  std::atomic<int> done{0};
  std::thread second_writer([&] {
    lock.lockExclusive();
    ++done;
    lock.unlock();
  });
  ASSERT_TRUE(wait_until([&] { return lock.counts().waiting_writers == 1; }));
  EXPECT_EQ(done, 0);
  lock.unlock();
  second_writer.join();
  EXPECT_EQ(done, 1);
  expect_counts(lock, 0, 0, 0);
}

class GMRWLockKinds : public ::testing::TestWithParam<GMRWLock::Kind> {};

// Writers keep two fields equal; readers must never see them differ, and no
// increment may be lost. ThreadSanitizer checks the exclusion itself.
TEST_P(GMRWLockKinds, ReadersNeverSeeHalfWrites) {
  GMRWLock lock(GetParam());
  EXPECT_EQ(lock.kind(), GetParam());
  long first = 0, second = 0;
  std::atomic<int> torn{0};
  constexpr int kWriters = 3, kReaders = 3, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        lock.lockExclusive();
        ++first;
        ++second;
        lock.unlockExclusive();
      }
    });
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        lock.lockShared();
        if (first != second) ++torn;
        lock.unlockShared();
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(first, kWriters * kRounds);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, GMRWLockKinds,
                         ::testing::Values(GMRWLock::Kind::slim, GMRWLock::Kind::semaphore));

TEST(GMLock, AutoLockSerialisesIncrements) {
  GMLock lock;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        GMAutoLock guard(lock);
        ++counter;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, 20000);
  GMAutoLock nothing(static_cast<GMLock*>(nullptr));  // accepted, locks nothing
}
