#include "corekit/task/task_dealer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace {

// A task running a function, then deleting itself.
class FunctionTask : public ITask {
 public:
  explicit FunctionTask(std::function<void()> body) : body_(std::move(body)) {}
  void execute() override {
    body_();
    delete this;
  }

 private:
  std::function<void()> body_;
};

// A latch that tests wait on; the generous limit only turns a hang into a
// failure.
class Latch {
 public:
  explicit Latch(int count) : count_(count) {}
  void count_down() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (--count_ <= 0) changed_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, std::chrono::seconds(60), [&] { return count_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_;
};

TEST(TaskDealer, StartWithZeroRunsTenWorkers) {
  TaskDealer dealer;
  ASSERT_TRUE(dealer.start(0));
  Latch all_running(10);
  Latch release(1);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(dealer.add(new FunctionTask([&] {
      {
        std::lock_guard<std::mutex> guard(mutex);
        threads.insert(std::this_thread::get_id());
      }
      all_running.count_down();
      release.wait();
    })));
  }
  EXPECT_TRUE(all_running.wait());  // ten tasks blocked at once: ten workers
  release.count_down();
  dealer.stop();
  EXPECT_EQ(threads.size(), 10u);
}

TEST(TaskDealer, SecondStartKeepsTheWorkers) {
  TaskDealer dealer;
  ASSERT_TRUE(dealer.start(1));
  ASSERT_TRUE(dealer.start(4));
  std::mutex mutex;
  std::set<std::thread::id> threads;
  Latch done(50);
  for (int i = 0; i < 50; ++i) {
    dealer.add(new FunctionTask([&] {
      std::lock_guard<std::mutex> guard(mutex);
      threads.insert(std::this_thread::get_id());
      done.count_down();
    }));
  }
  EXPECT_TRUE(done.wait());
  dealer.stop();
  EXPECT_EQ(threads.size(), 1u);
}

TEST(TaskDealer, AddBeforeStartAndAfterStopIsRefused) {
  TaskDealer dealer;
  FunctionTask task([] {});
  EXPECT_FALSE(dealer.add(&task));  // the task stays ours: it is on the stack
  dealer.stop();                    // without start: nothing
  ASSERT_TRUE(dealer.start(2));
  dealer.stop();
  dealer.stop();
  EXPECT_FALSE(dealer.add(&task));
  ASSERT_TRUE(dealer.start(2));  // a stopped dealer starts again
  Latch ran(1);
  EXPECT_TRUE(dealer.add(new FunctionTask([&] { ran.count_down(); })));
  EXPECT_TRUE(ran.wait());
  dealer.stop();
}

TEST(TaskDealer, EveryAcceptedTaskRunsOnceAcrossStop) {
  TaskDealer dealer;
  ASSERT_TRUE(dealer.start(3));
  std::atomic<int> runs{0};
  int accepted = 0;
  for (int i = 0; i < 2000; ++i) {
    if (dealer.add(new FunctionTask([&] { runs.fetch_add(1); }))) ++accepted;
  }
  dealer.stop();  // whatever the workers did not take runs here
  EXPECT_EQ(accepted, 2000);
  EXPECT_EQ(runs.load(), 2000);
}

TEST(TaskDealer, WithoutWorkersTasksRunAtStop) {
  TaskDealer dealer;
  ASSERT_TRUE(dealer.start(1));
  Latch blocked(1);
  Latch release(1);
  dealer.add(new FunctionTask([&] {
    blocked.count_down();
    release.wait();
  }));
  ASSERT_TRUE(blocked.wait());
  std::thread::id ran_on;
  dealer.add(new FunctionTask([&] { ran_on = std::this_thread::get_id(); }));
  std::thread stopper([&] { dealer.stop(); });
  release.count_down();
  stopper.join();
  // The single worker leaves after its task, so the queued one ran on the
  // worker (if it took it before seeing stop) or on the stopping thread.
  EXPECT_NE(ran_on, std::thread::id());
}

TEST(TaskDealer, TaskMayStopItsOwnDealer) {
  TaskDealer dealer;
  ASSERT_TRUE(dealer.start(2));
  Latch go(1);
  Latch stopped(1);
  std::atomic<int> later_runs{0};
  dealer.add(new FunctionTask([&] {
    go.wait();
    dealer.stop();
    stopped.count_down();
  }));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(dealer.add(new FunctionTask([&] { later_runs.fetch_add(1); })));
  go.count_down();
  ASSERT_TRUE(stopped.wait());
  EXPECT_EQ(later_runs.load(), 100);
  EXPECT_TRUE(dealer.start(1));  // the state was freed: a fresh start works
  dealer.stop();
}

TEST(TaskDealer, AddFromATaskWhileStopWaitsFailsInsteadOfDeadlocking) {
  TaskDealer dealer;
  ASSERT_TRUE(dealer.start(1));
  Latch in_task(1);
  Latch go_on(1);
  std::atomic<int> add_result{-1};
  dealer.add(new FunctionTask([&] {
    in_task.count_down();
    go_on.wait();
    FunctionTask* late = new FunctionTask([] {});
    bool accepted = dealer.add(late);
    if (!accepted) delete late;
    add_result = accepted ? 1 : 0;
  }));
  ASSERT_TRUE(in_task.wait());
  std::thread stopper([&] { dealer.stop(); });
  // Wait until stop has begun: from then on every add is refused.
  for (;;) {
    FunctionTask* probe = new FunctionTask([] {});
    if (!dealer.add(probe)) {
      delete probe;
      break;
    }
    std::this_thread::yield();
  }
  go_on.count_down();
  stopper.join();
  EXPECT_EQ(add_result.load(), 0);
}

}  // namespace
