// XKeyRWLock: grants per key in arrival order, keys independent of each
// other, nothing left behind, and two keys taken in byte order by crossing
// requesters never deadlock. Queued grants run on corekit's xlock pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corekit/xlock/xlock_thread_pool.h"
#include "storage/provider/xkey_rw_lock.h"

namespace {

// Records every grant: the key and the tag, in grant order.
class Recorder : public IXKeyRWLockNotifier {
 public:
  void on_get_xkeylock(const std::string& key, int, uint64_t tag) override {
    std::lock_guard guard(mutex_);
    grants_.push_back(key + "#" + std::to_string(tag));
    changed_.notify_all();
  }
  std::vector<std::string> wait_for(size_t count) {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return grants_.size() >= count; });
    return grants_;
  }
  std::vector<std::string> now() {
    std::lock_guard guard(mutex_);
    return grants_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> grants_;  // guarded by mutex_
};

class XKeyRWLockTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(start_xlock_thread_pool(2)); }
  void TearDown() override { stop_xlock_thread_pool(); }
};

}  // namespace

TEST_F(XKeyRWLockTest, OneKeyIsGrantedInArrivalOrder) {
  XKeyRWLock lock;
  Recorder recorder;
  lock.lock(&recorder, "/a", 1);
  EXPECT_EQ(recorder.now(), std::vector<std::string>{"/a#1"}) << "a free key is granted before lock returns";
  lock.lock(&recorder, "/a", 2);
  lock.lock(&recorder, "/a", 3);
  EXPECT_EQ(recorder.now().size(), 1u);

  lock.unlock("/a");
  EXPECT_EQ(recorder.wait_for(2).back(), "/a#2");
  // A newcomer queues behind the waiter, even though nobody runs on the key
  // between the grants.
  lock.lock(&recorder, "/a", 4);
  lock.unlock("/a");
  EXPECT_EQ(recorder.wait_for(3).back(), "/a#3");
  lock.unlock("/a");
  EXPECT_EQ(recorder.wait_for(4).back(), "/a#4");
  EXPECT_EQ(lock.heldKeys(), 1u);
  lock.unlock("/a");
  EXPECT_EQ(lock.heldKeys(), 0u) << "the last unlock leaves no entry";
  lock.unlock("/a");  // not held: ignored
  EXPECT_EQ(lock.heldKeys(), 0u);
}

TEST_F(XKeyRWLockTest, KeysAreIndependent) {
  XKeyRWLock lock;
  Recorder recorder;
  lock.lock(&recorder, "/a", 1);
  lock.lock(&recorder, "/b", 2);
  lock.lock(&recorder, "/a/", 3);
  EXPECT_EQ(recorder.now(), (std::vector<std::string>{"/a#1", "/b#2", "/a/#3"}));
  EXPECT_EQ(lock.heldKeys(), 3u);
  for (const char* key : {"/a", "/b", "/a/"}) lock.unlock(key);
  EXPECT_EQ(lock.heldKeys(), 0u);
}

TEST_F(XKeyRWLockTest, WithoutThePoolGrantsRunOnTheUnlockingThread) {
  stop_xlock_thread_pool();
  XKeyRWLock lock;
  Recorder recorder;
  lock.lock(&recorder, "/k", 1);
  lock.lock(&recorder, "/k", 2);
  lock.unlock("/k");
  EXPECT_EQ(recorder.now(), (std::vector<std::string>{"/k#1", "/k#2"}));
  lock.unlock("/k");
  EXPECT_EQ(lock.heldKeys(), 0u);
  ASSERT_TRUE(start_xlock_thread_pool(2));
}

namespace {

// Takes two keys, the smaller text first, then the other once the first is
// granted; holds both briefly, releases them and starts over, `rounds` times.
class PairTaker : public IXKeyRWLockNotifier {
 public:
  PairTaker(XKeyRWLock& lock, std::string a, std::string b, int rounds)
      : lock_(lock), first_(std::min(a, b)), second_(std::max(a, b)), rounds_(rounds) {}
  void start() { lock_.lock(this, first_, 0); }
  void on_get_xkeylock(const std::string&, int, uint64_t tag) override {
    if (tag == 0) {
      lock_.lock(this, second_, 1);
      return;
    }
    lock_.unlock(second_);
    lock_.unlock(first_);
    if (++done_ < rounds_) {
      lock_.lock(this, first_, 0);
      return;
    }
    std::lock_guard guard(mutex_);
    finished_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock guard(mutex_);
    changed_.wait(guard, [&] { return finished_; });
  }

 private:
  XKeyRWLock& lock_;
  std::string first_;
  std::string second_;
  int rounds_;
  int done_ = 0;  // touched only by the holder of both keys
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;  // guarded by mutex_
};

}  // namespace

TEST_F(XKeyRWLockTest, CrossingPairsInByteOrderNeverDeadlock) {
  XKeyRWLock lock;
  // Renames a -> b and b -> a, and a third on b -> c, all at once.
  PairTaker forward(lock, "/x/a", "/x/b", 500);
  PairTaker backward(lock, "/x/b", "/x/a", 500);
  PairTaker other(lock, "/x/c", "/x/b", 500);
  std::thread t1([&] { forward.start(); });
  std::thread t2([&] { backward.start(); });
  std::thread t3([&] { other.start(); });
  t1.join();
  t2.join();
  t3.join();
  forward.wait();
  backward.wait();
  other.wait();
  EXPECT_EQ(lock.heldKeys(), 0u);
}
