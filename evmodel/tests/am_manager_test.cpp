// The manager's start and stop, its timer ids (index in the top four bits),
// their cancellation and the model-wide C functions, on real timer threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "corekit/tests/wait_until.h"
#include "evmodel/am_manager.h"
#include "evmodel/include/ev_model.h"
#include "evmodel/tests/evmodel_test_config.h"

namespace {

struct Call {
  int32_t cancelled;
  uint64_t id;
  uint64_t periodic;
  uint64_t value;
  void* context;
};

class Recorder : public TimerCallBack {
 public:
  void on_timer(int32_t cancelled, uint64_t id, uint64_t periodic, uint64_t value, void* context) override {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back({cancelled, id, periodic, value, context});
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }
  size_t count() { return calls().size(); }

 private:
  std::mutex lock_;
  std::vector<Call> calls_;
};

class AMManagerTest : public ::testing::Test {
 protected:
  void TearDown() override { stop_ev_model(); }
  void write(int timers) { dir_.write(timers); }

  evmodel_test::ConfigDir dir_;
};

constexpr uint32_t kHour = 3600 * 1000;

TEST_F(AMManagerTest, StartsOnceAndReportsItsLimits) {
  int params[2] = {-7, -7};
  EXPECT_EQ(evmodle_params(params), AM_NOT_STARTED);
  EXPECT_EQ(params[0], -7);  // nothing written
  EXPECT_EQ(evmodle_params_c(nullptr), AM_BAD_PARAMETER);

  // A directory without the file: the start fails and leaves nothing.
  EXPECT_EQ(start_ev_model(dir_.path()), 1);
  EXPECT_FALSE(AMManager::instance()->started());

  write(4);
  EXPECT_EQ(start_ev_model(dir_.path()), 0);
  EXPECT_EQ(start_ev_model(dir_.path()), 0);
  EXPECT_EQ(AMManager::instance()->timer_count(), 4u);
  EXPECT_EQ(evmodle_params_c(params), AM_SUCCESS);
  EXPECT_EQ(params[0], 2048);
  EXPECT_EQ(params[1], 65536);

  stop_ev_model_c();
  EXPECT_EQ(evmodle_params(params), AM_NOT_STARTED);
  // Started again, it reads the file anew.
  write(2);
  EXPECT_EQ(start_ev_model(dir_.path()), 0);
  EXPECT_EQ(AMManager::instance()->timer_count(), 2u);
}

TEST_F(AMManagerTest, TimerIdsCarryTheirServiceIndex) {
  write(20);  // capped at 15 threads
  ASSERT_EQ(start_ev_model(dir_.path()), 0);
  AMManager* manager = AMManager::instance();
  ASSERT_EQ(manager->timer_count(), 15u);

  // The thread is chosen by the last session id issued.
  while (manager->last_session_id() % 15 != 9) manager->next_session_id();
  Recorder recorder;
  int context = 0;
  const uint64_t id = manager->set_timer(kHour, 5, false, &recorder, &context, false);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(id >> 60, 9u);
  const uint64_t precise = manager->set_timer(kHour, 6, true, &recorder, &context, true);
  ASSERT_NE(precise, 0u);
  EXPECT_EQ(precise >> 60, AMManager::kPreciseTimerIndex);

  // Each cancels at its own service and its last call carries the same id.
  EXPECT_EQ(manager->cancle_timer(precise), AM_SUCCESS);
  EXPECT_EQ(manager->cancle_timer(id), AM_SUCCESS);
  ASSERT_TRUE(wait_until([&] { return recorder.count() == 2; }));
  for (const Call& call : recorder.calls()) {
    EXPECT_EQ(call.cancelled, 1);
    EXPECT_TRUE(call.id == id || call.id == precise);
    EXPECT_EQ(call.context, &context);
  }
  EXPECT_EQ(manager->cancle_timer(id), AM_BAD_PARAMETER);  // no longer pending
}

TEST_F(AMManagerTest, UnknownIndexesAndFiredTimersAreNotCancelled) {
  write(4);
  ASSERT_EQ(start_ev_model(dir_.path()), 0);
  AMManager* manager = AMManager::instance();
  EXPECT_EQ(manager->cancle_timer((9ull << 60) | 1), AM_BAD_PARAMETER);

  Recorder recorder;
  const uint64_t id = manager->set_timer(1, 3, false, &recorder, nullptr, false);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(wait_until([&] { return recorder.count() == 1; }));
  const Call fired = recorder.calls()[0];
  EXPECT_EQ(fired.cancelled, 0);
  EXPECT_EQ(fired.id, id);
  EXPECT_EQ(fired.value, 3u);
  EXPECT_EQ(manager->cancle_timer(id), AM_BAD_PARAMETER);

  // Periodic: fires again and again on its request until cancelled.
  Recorder periodic;
  const uint64_t every = manager->set_timer(1, 4, true, &periodic, nullptr, true);
  ASSERT_NE(every, 0u);
  ASSERT_TRUE(wait_until([&] { return periodic.count() >= 3; }));
  EXPECT_EQ(manager->cancle_timer(every), AM_SUCCESS);
  ASSERT_TRUE(wait_until([&] { return !periodic.calls().empty() && periodic.calls().back().cancelled == 1; }));
  for (const Call& call : periodic.calls()) EXPECT_EQ(call.id, every);
}

TEST_F(AMManagerTest, StopEndsPendingTimersAndRefusesNewOnes) {
  write(3);
  ASSERT_EQ(start_ev_model(dir_.path()), 0);
  AMManager* manager = AMManager::instance();
  Recorder recorder;
  const uint64_t slow = manager->set_timer(kHour, 0, true, &recorder, nullptr, false);
  const uint64_t precise = manager->set_timer(kHour, 0, false, &recorder, nullptr, true);
  ASSERT_NE(slow, 0u);
  ASSERT_NE(precise, 0u);
  stop_ev_model();
  // Every pending timer got its cancelled call before stop returned (and
  // freed its request: the leak check of the sanitizer build sees it).
  ASSERT_EQ(recorder.count(), 2u);
  for (const Call& call : recorder.calls()) EXPECT_EQ(call.cancelled, 1);

  // Refused while stopped: nothing is armed and nothing is kept.
  EXPECT_EQ(manager->set_timer(1, 0, false, &recorder, nullptr, false), 0u);
  EXPECT_EQ(manager->set_timer(1, 0, false, &recorder, nullptr, true), 0u);
  EXPECT_EQ(manager->set_timer(1, 0, false, nullptr, nullptr, false), 0u);
  EXPECT_EQ(manager->cancle_timer(slow), AM_BAD_PARAMETER);
  EXPECT_EQ(recorder.count(), 2u);
}

TEST_F(AMManagerTest, SocketOptionsChangeOnlyGivenValues) {
  EvmodelSocketOptions first;
  first.values[1] = 8192;
  set_evmodle_sock_options(&first);
  EvmodelSocketOptions second;  // all -1: keeps everything
  second.values[6] = 0;
  set_evmodle_sock_options(&second);
  set_evmodle_sock_options(nullptr);
  const EvmodelSocketOptions now = AMManager::instance()->sock_options();
  const int32_t expected[8] = {-1, 8192, -1, -1, -1, -1, 0, -1};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(now.values[i], expected[i]) << i;
}

}  // namespace
