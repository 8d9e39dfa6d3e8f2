// The precise timer: ids, one-shot and periodic calls, cancellation that
// waits for a call in progress, and the stop that ends every timer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "corekit/tests/wait_until.h"
#include "evmodel/precise_timer.h"

namespace {

constexpr uint32_t kNever = 3600 * 1000;

struct Call {
  int32_t kind;
  uint64_t id;
  uint64_t periodic;
  uint64_t value;
  void* context;
};

class Recorder : public TimerCallBack {
 public:
  void on_timer(int32_t kind, uint64_t id, uint64_t periodic, uint64_t value, void* context) override {
    if (during) during(kind, id);
    std::lock_guard guard(lock_);
    calls_.push_back({kind, id, periodic, value, context});
  }
  std::vector<Call> calls() {
    std::lock_guard guard(lock_);
    return calls_;
  }
  size_t count(int32_t kind, uint64_t id) {
    size_t n = 0;
    for (const Call& call : calls())
      if (call.kind == kind && call.id == id) ++n;
    return n;
  }

  std::function<void(int32_t, uint64_t)> during;  // set before any timer

 private:
  std::mutex lock_;
  std::vector<Call> calls_;
};

}  // namespace

TEST(PreciseTimer, IdsFromOneRisingAcrossRestart) {
  Recorder recorder;
  PreciseTimer timer;
  EXPECT_EQ(timer.set_timer(1, 0, false, &recorder, nullptr), 0u);  // not started
  ASSERT_TRUE(timer.start());
  EXPECT_TRUE(timer.start());
  EXPECT_EQ(timer.set_timer(kNever, 0, false, &recorder, nullptr), 1u);
  EXPECT_EQ(timer.set_timer(kNever, 0, false, &recorder, nullptr), 2u);
  timer.stop();
  ASSERT_TRUE(timer.start());
  EXPECT_EQ(timer.set_timer(kNever, 0, false, &recorder, nullptr), 3u);
  EXPECT_EQ(timer.set_timer(0, 0, true, &recorder, nullptr), 0u);  // a periodic timer needs a period
  EXPECT_EQ(timer.set_timer(1, 0, false, nullptr, nullptr), 0u);
  EXPECT_FALSE(timer.cancel_timer(77));
  timer.stop();
  timer.stop();
}

TEST(PreciseTimer, OneShotFiresOnceAndCannotBeCancelledAfter) {
  Recorder recorder;
  PreciseTimer timer;
  ASSERT_TRUE(timer.start());
  int context = 0;
  uint64_t id = timer.set_timer(5, 42, false, &recorder, &context);
  ASSERT_TRUE(wait_until([&] { return recorder.calls().size() == 1; }));
  EXPECT_FALSE(timer.cancel_timer(id));
  timer.stop();
  std::vector<Call> calls = recorder.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, 0);
  EXPECT_EQ(calls[0].id, id);
  EXPECT_EQ(calls[0].periodic, 0u);
  EXPECT_EQ(calls[0].value, 42u);
  EXPECT_EQ(calls[0].context, &context);
}

// A one-shot timer cancelled before it fires gets its one call as kind 1.
TEST(PreciseTimer, CancelledOneShotGetsOneKindOneCall) {
  Recorder recorder;
  PreciseTimer timer;
  ASSERT_TRUE(timer.start());
  uint64_t id = timer.set_timer(kNever, 5, false, &recorder, nullptr);
  EXPECT_TRUE(timer.cancel_timer(id));
  EXPECT_FALSE(timer.cancel_timer(id));
  ASSERT_TRUE(wait_until([&] { return recorder.count(1, id) == 1; }));
  timer.stop();
  ASSERT_EQ(recorder.calls().size(), 1u);
  EXPECT_EQ(recorder.calls()[0].value, 5u);
}

// The kill waits for a kind-0 call in progress: when cancel returns, that
// call has finished, no kind-0 call follows, and one kind-1 call ends it.
TEST(PreciseTimer, CancelWaitsForRunningCallThenOneKindOne) {
  Recorder recorder;
  std::mutex lock;
  std::condition_variable changed;
  bool inside = false, release = false;
  std::atomic<int> finished{0};
  recorder.during = [&](int32_t kind, uint64_t) {
    if (kind != 0) return;
    std::unique_lock guard(lock);
    if (!release) {
      inside = true;
      changed.notify_all();
      changed.wait(guard, [&] { return release; });
    }
    finished.fetch_add(1);
  };
  PreciseTimer timer;
  ASSERT_TRUE(timer.start());
  uint64_t id = timer.set_timer(2, 9, true, &recorder, nullptr);
  {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return inside; });
  }
  int finished_at_return = -1;
  std::thread canceller([&] {
    EXPECT_TRUE(timer.cancel_timer(id));
    finished_at_return = finished.load();
  });
  std::this_thread::yield();
  {
    std::lock_guard guard(lock);
    release = true;
    changed.notify_all();
  }
  canceller.join();
  EXPECT_GE(finished_at_return, 1);
  ASSERT_TRUE(wait_until([&] { return recorder.count(1, id) == 1; }));
  timer.stop();
  std::vector<Call> calls = recorder.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().kind, 1);
  EXPECT_EQ(int(calls.size()) - 1, finished.load());  // every kind-0 call came before the cancel returned
  for (const Call& call : calls) EXPECT_EQ(call.periodic, 1u);
}

TEST(PreciseTimer, StopEndsEveryTimerBeforeItReturns) {
  Recorder recorder;
  PreciseTimer timer;
  ASSERT_TRUE(timer.start());
  std::vector<uint64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(timer.set_timer(1, uint32_t(i), true, &recorder, nullptr));
  ids.push_back(timer.set_timer(kNever, 3, false, &recorder, nullptr));
  ASSERT_TRUE(wait_until([&] { return recorder.calls().size() >= 6; }));
  timer.stop();
  for (uint64_t id : ids) EXPECT_EQ(recorder.count(1, id), 1u) << id;
  const size_t after = recorder.calls().size();
  EXPECT_EQ(recorder.calls().back().kind, 1);
  EXPECT_EQ(timer.set_timer(1, 0, false, &recorder, nullptr), 0u);
  EXPECT_EQ(recorder.calls().size(), after);
}

// Cancelling and stopping from inside a call: nothing waits for itself.
TEST(PreciseTimer, CancelAndStopFromInsideACall) {
  Recorder recorder;
  PreciseTimer timer;
  std::atomic<uint64_t> self{0};
  std::atomic<bool> stopped{false};
  recorder.during = [&](int32_t kind, uint64_t id) {
    if (kind == 0 && id == self.load()) {
      EXPECT_TRUE(timer.cancel_timer(id));
      timer.stop();
      stopped = true;
    }
  };
  ASSERT_TRUE(timer.start());
  uint64_t other = timer.set_timer(kNever, 0, false, &recorder, nullptr);
  self = timer.set_timer(1, 0, true, &recorder, nullptr);
  ASSERT_TRUE(wait_until([&] { return stopped.load(); }));
  ASSERT_TRUE(wait_until([&] { return recorder.count(1, self.load()) == 1 && recorder.count(1, other) == 1; }));
  ASSERT_TRUE(timer.start());  // the old thread is done
  EXPECT_NE(timer.set_timer(kNever, 0, false, &recorder, nullptr), 0u);
  timer.stop();
}

// A timer armed while stop runs is either refused or ended by that stop:
// none is left behind with no call ever to come. The stop's hook holds it
// right after it took the pending timers, and a call that the stop then
// waits for arms a timer exactly there.
TEST(PreciseTimer, TimerArmedDuringStopIsNotLeft) {
  Recorder recorder;
  PreciseTimer timer;
  std::atomic<bool> entered{false};
  std::atomic<bool> collected{false};
  std::atomic<uint64_t> self{0};
  std::atomic<uint64_t> armed{~0ull};
  recorder.during = [&](int32_t kind, uint64_t id) {
    if (kind != 0 || id != self.load() || entered.exchange(true)) return;
    EXPECT_TRUE(wait_until([&] { return collected.load(); }));
    armed = timer.set_timer(kNever, 7, false, &recorder, nullptr);
  };
  timer.set_stop_collected_hook([&] {
    collected = true;
    EXPECT_TRUE(wait_until([&] { return armed.load() != ~0ull; }));
  });
  ASSERT_TRUE(timer.start());
  const uint64_t other = timer.set_timer(kNever, 0, false, &recorder, nullptr);
  self = timer.set_timer(1, 0, true, &recorder, nullptr);
  ASSERT_TRUE(wait_until([&] { return entered.load(); }));
  timer.stop();
  ASSERT_NE(armed.load(), ~0ull);
  EXPECT_EQ(recorder.count(1, other), 1u);
  EXPECT_EQ(recorder.count(1, self.load()), 1u);
  if (armed.load() != 0) {
    EXPECT_EQ(recorder.count(1, armed.load()), 1u) << "armed during the stop and left";
  }
}
