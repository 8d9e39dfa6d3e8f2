// Producers adding while workers run and while the dealer stops, over many
// start/stop cycles: every accepted task runs exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "corekit/task/task_dealer.h"

namespace {

// Deletes itself at the end of execute(), so it must be heap-allocated; whoever has an add()
// refused still owns the task and deletes it.
class CountTask : public ITask {
 public:
  CountTask(std::atomic<int>& runs, TaskDealer* respawn_on) : runs_(runs), respawn_on_(respawn_on) {}
  void execute() override {
    runs_.fetch_add(1, std::memory_order_relaxed);
    if (respawn_on_) {
      // Adds to its own dealer, which may be stopping meanwhile.
      auto* next = new CountTask(runs_, nullptr);
      // Once accepted, next may already have run and deleted itself on another worker, so only the
      // refused branch touches it.
      if (respawn_on_->add(next))
        accepted_by_tasks.fetch_add(1, std::memory_order_relaxed);
      else
        delete next;
    }
    delete this;
  }
  static std::atomic<int> accepted_by_tasks;

 private:
  std::atomic<int>& runs_;
  TaskDealer* respawn_on_;
};
std::atomic<int> CountTask::accepted_by_tasks{0};

TEST(TaskDealerStress, AcceptedTasksRunOnceAcrossCycles) {
  for (int cycle = 0; cycle < 20; ++cycle) {
    TaskDealer dealer;
    ASSERT_TRUE(dealer.start(4));
    std::atomic<int> runs{0};
    std::atomic<int> accepted{0};
    CountTask::accepted_by_tasks = 0;
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
          // i from 0 to 499 gives 167 respawning tasks per producer, 501 per cycle; their children
          // respawn nothing, so the chain ends.
          auto* task = new CountTask(runs, i % 3 == 0 ? &dealer : nullptr);
          if (dealer.add(task))
            accepted.fetch_add(1);
          else
            delete task;
        }
      });
    }
    for (auto& producer : producers) producer.join();
    // Producers are joined first, so only tasks can still add here. The check below relies on no
    // task running after stop() returns.
    dealer.stop();
    EXPECT_EQ(runs.load(), accepted.load() + CountTask::accepted_by_tasks.load());
    EXPECT_EQ(accepted.load(), 1500);
  }
}

}  // namespace
