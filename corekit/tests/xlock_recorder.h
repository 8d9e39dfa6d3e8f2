// Test helper for the asynchronous locks: notifiers that record each grant
// (who, with what, on which thread) so tests can wait for grants and check
// their order and threads, plus a fixture that runs the lock thread pool
// with one worker, so grants queued on it run in a known order on a known
// thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corekit/task/itask.h"
#include "corekit/xlock/xextent_lock.h"
#include "corekit/xlock/xlock.h"
#include "corekit/xlock/xlock_thread_pool.h"
#include "corekit/xlock/xrw_lock.h"

struct Grant {
  std::string who;
  uint64_t a = 0;  // XLock / XRWLock: arg; XExtentLock: start
  uint64_t b = 0;  // XRWLock: 1 exclusive; XExtentLock: end
  std::thread::id thread;
};

class GrantLog {
 public:
  void add(Grant grant) {
    std::lock_guard<std::mutex> guard(mutex_);
    grants_.push_back(std::move(grant));
    changed_.notify_all();
  }
  // Waits until `count` grants were recorded; false after a long limit that
  // only turns a hang into a failure.
  bool wait_for(size_t count) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, std::chrono::seconds(60), [&] { return grants_.size() >= count; });
  }
  std::vector<Grant> grants() {
    std::lock_guard<std::mutex> guard(mutex_);
    return grants_;
  }
  std::vector<std::string> order() {
    std::vector<std::string> names;
    for (const Grant& grant : grants()) names.push_back(grant.who);
    return names;
  }
  size_t size() {
    std::lock_guard<std::mutex> guard(mutex_);
    return grants_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Grant> grants_;
};

class Recorder : public XLock::XLockNotifier,
                 public XRWLock::XRWLockNotifier,
                 public ExtentLockNotifier {
 public:
  Recorder(GrantLog& log, std::string who) : log_(log), who_(std::move(who)) {}
  void on_lock(uint64_t arg) override { log_.add({who_, arg, 0, std::this_thread::get_id()}); }
  void on_lock(uint64_t arg, bool exclusive) override {
    log_.add({who_, arg, exclusive ? 1u : 0u, std::this_thread::get_id()});
  }
  void on_lock(uint64_t start, uint64_t end) override { log_.add({who_, start, end, std::this_thread::get_id()}); }

 private:
  GrantLog& log_;
  std::string who_;
};

// Runs the lock thread pool with one worker for each test and learns that
// worker's thread.
class OneWorkerPool : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_xlock_thread_pool(1));
    GrantLog probe;
    struct Probe : ITask {
      explicit Probe(GrantLog& log) : log(log) {}
      void execute() override {
        log.add({"probe", 0, 0, std::this_thread::get_id()});
        delete this;
      }
      GrantLog& log;
    };
    ASSERT_TRUE(add_xlock_task(new Probe(probe)));
    ASSERT_TRUE(probe.wait_for(1));
    pool_thread_ = probe.grants()[0].thread;
  }
  void TearDown() override { stop_xlock_thread_pool(); }

  std::thread::id pool_thread_;
  const std::thread::id test_thread_ = std::this_thread::get_id();
};
