/*
 * Drives XTimer and GMCustomTimer from the test thread while their callbacks run on another, and
 * judges them by what the callbacks recorded. The recorders append each call to a list under a
 * mutex and wake the test, which waits for a count or condition with a 30 second limit meant for
 * hangs. Once stop has returned, the list is taken as complete and checked without further
 * waiting. Recorders and handler objects are declared before the timer that calls them, so they
 * outlive it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/gmhelper/gm_custom_timer.h"
#include "base/gmhelper/x_timer.h"
#include "platform/thread.h"

namespace {

constexpr uint32_t kNever = 3600 * 1000;  // pending for the whole test

struct Call {
  int32_t cancelled;
  uint64_t id;
  void* context;
  uint32_t thread;
};

// Records every call; tests wait on the count.
class Recorder : public TimerCallBack {
 public:
  void on_timer(int32_t cancelled, uint64_t id, uint64_t periodic, uint64_t reserved,
                void* context) override {
    // This recorder serves timers added with the three-argument addTimer, which are one-shot and
    // carry the value 0.
    EXPECT_EQ(periodic, 0u);
    EXPECT_EQ(reserved, 0u);
    // Runs before the call is recorded and outside the mutex. So once wait_for(n) succeeds, the
    // hook of the nth call has finished, and what it wrote can be read by the test without a lock
    // of its own.
    before(id);
    {
      std::lock_guard guard(mutex_);
      calls_.push_back({cancelled, id, context, plat::current_thread_id()});
    }
    changed_.notify_all();
  }

  bool wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping too, so calls that arrived earlier are not missed;
    // false means 30 seconds passed.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return calls_.size() >= count; });
  }

  // Gives a copy, because the timer thread may append while the caller reads.
  std::vector<Call> calls() {
    std::lock_guard guard(mutex_);
    return calls_;
  }

 protected:
  virtual void before(uint64_t) {}

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

}  // namespace

TEST(XTimer, TimeoutSplitsSecondsAndMicroseconds) {
  // 1500 ms is 1 whole second and 500 ms left over, which are 500000 microseconds.
  timeval t = XTimer::timeoutOf(1500);
  EXPECT_EQ(t.tv_sec, 1);
  EXPECT_EQ(t.tv_usec, 500000);
  t = XTimer::timeoutOf(0);
  EXPECT_EQ(t.tv_sec, 0);
  EXPECT_EQ(t.tv_usec, 0);
}

TEST(XTimer, NotStartedOrStoppedRefusesTimers) {
  Recorder recorder;
  XTimer timer;
  // 0 is the answer for a refused timer, which is why real ids begin at 1.
  EXPECT_EQ(timer.addTimer(0, &recorder, nullptr), 0u);
  ASSERT_TRUE(timer.start());
  timer.stop();
  EXPECT_EQ(timer.addTimer(0, &recorder, nullptr), 0u);
  EXPECT_TRUE(recorder.calls().empty());
}

// Ids follow the calls; stopping ends each pending timer with one call
// marked cancelled, before stop returns.
TEST(XTimer, IdsInCallOrderAndStopCancelsPending) {
  Recorder recorder;
  XTimer timer;
  ASSERT_TRUE(timer.start());
  EXPECT_TRUE(timer.start());
  // Only the three distinct addresses matter; the values are never read.
  int contexts[3];
  for (int i = 0; i < 3; ++i) EXPECT_EQ(timer.addTimer(kNever, &recorder, &contexts[i]), uint64_t(i + 1));
  timer.stop();
  std::vector<Call> calls = recorder.calls();
  ASSERT_EQ(calls.size(), 3u);
  // No order is assumed among the cancelled calls, so they are sorted by id before being matched
  // with their contexts.
  std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.id < b.id; });
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].cancelled, 1);
    EXPECT_EQ(calls[i].id, uint64_t(i + 1));
    EXPECT_EQ(calls[i].context, &contexts[i]);
  }
}

namespace {

// Its first call schedules a 0 ms timer from inside the callback and marks
// the callback's end; the new timer must run after that, on the loop.
class Chaining : public Recorder {
 public:
  // Must be set before the first timer is added, as the first callback uses it.
  XTimer* timer = nullptr;
  // 0 until the first call has chained its timer; the id stored then keeps later calls from
  // chaining more.
  uint64_t chained_id = 0;
  std::vector<std::string> order;  // touched on the loop thread only

 protected:
  void before(uint64_t id) override {
    order.push_back("call " + std::to_string(id));
    if (chained_id == 0) {
      // Were the 0 ms timer run inside addTimer, "call 2" would be noted before "end 1".
      chained_id = timer->addTimer(0, this, nullptr);
      order.push_back("end " + std::to_string(id));
    }
  }
};

}  // namespace

TEST(XTimer, ZeroTimerFiresOnNextTurnAndLoopOutlivesEmptyBase) {
  Chaining recorder;
  XTimer timer;
  recorder.timer = &timer;
  ASSERT_TRUE(timer.start());
  uint64_t first = timer.addTimer(0, &recorder, nullptr);
  ASSERT_TRUE(recorder.wait_for(2));
  EXPECT_EQ(recorder.chained_id, first + 1);
  std::vector<std::string> expected = {"call 1", "end 1", "call 2"};
  EXPECT_EQ(recorder.order, expected);
  std::vector<Call> calls = recorder.calls();
  EXPECT_EQ(calls[0].cancelled, 0);
  EXPECT_NE(calls[0].thread, plat::current_thread_id());
  // Both calls came on one thread, which is what lets the order list do without a lock.
  EXPECT_EQ(calls[1].thread, calls[0].thread);

  // Nothing is pending now; the loop must still be there.
  EXPECT_EQ(timer.addTimer(0, &recorder, nullptr), 3u);
  ASSERT_TRUE(recorder.wait_for(3));
  EXPECT_EQ(recorder.calls()[2].cancelled, 0);
}

TEST(XTimer, IdsUniqueAcrossThreadsAndEachTimerCalledOnce) {
  Recorder recorder;
  XTimer timer;
  ASSERT_TRUE(timer.start());
  constexpr int kThreads = 8, kEach = 50;
  // Sized up front and never resized, so each thread can fill its own inner list without a lock.
  std::vector<std::vector<uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Delays of 0, 1 and 2 ms make timers expire while others are still being added, and not
        // in the order of their ids.
        uint64_t id = timer.addTimer(uint32_t(i % 3), &recorder, nullptr);
        EXPECT_NE(id, 0u);
        if (!ids[t].empty()) {
          EXPECT_GT(id, ids[t].back());  // one thread's calls are ordered
        }
        ids[t].push_back(id);
      }
    });
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(recorder.wait_for(kThreads * kEach));
  std::set<uint64_t> scheduled, called;
  for (auto& list : ids) scheduled.insert(list.begin(), list.end());
  for (const Call& call : recorder.calls()) {
    EXPECT_EQ(call.cancelled, 0);
    called.insert(call.id);
  }
  // 400 distinct ids with a smallest of 1 and a largest of 400 can only be 1 to 400 without a gap.
  EXPECT_EQ(scheduled.size(), size_t(kThreads * kEach));
  EXPECT_EQ(*scheduled.begin(), 1u);
  EXPECT_EQ(*scheduled.rbegin(), uint64_t(kThreads * kEach));
  EXPECT_EQ(called, scheduled);
  timer.stop();
  EXPECT_EQ(recorder.calls().size(), size_t(kThreads * kEach));  // none left to cancel
}

namespace {

// A statistic that re-arms itself from its handler until it has run three
// times.
struct Stat {
  GMCustomTimer<Stat>* timer = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  int runs = 0;
  bool rearm_failed = false;

  int32_t compute_tcb() {
    // Held across SetTimer, and std::mutex is not recursive: a SetTimer that ran a 0 ms handler
    // inside the call would deadlock here.
    std::lock_guard guard(mutex);
    ++runs;
    // The test arms the first run, runs 1 and 2 each arm the next, and run 3 arms none, so the
    // count ends at 3.
    if (runs < 3 && !timer->SetTimer(0, this)) rearm_failed = true;
    changed.notify_all();
    return 0;
  }
};

}  // namespace

TEST(GMCustomTimer, HandlerRunsAndRearmsOnlyWhenEnabled) {
  Stat stat;
  {
    GMCustomTimer<Stat> timer;
    stat.timer = &timer;
    EXPECT_FALSE(timer.SetTimer(0, &stat));  // not started
    ASSERT_TRUE(timer.init());
    EXPECT_TRUE(timer.init());
    EXPECT_FALSE(timer.SetTimer(0, &stat));  // not enabled
    timer.enable();
    ASSERT_TRUE(timer.SetTimer(0, &stat));
    std::unique_lock lock(stat.mutex);
    // The wait gives up stat.mutex while it sleeps; the handler needs it to count its run.
    ASSERT_TRUE(stat.changed.wait_for(lock, std::chrono::seconds(30), [&] { return stat.runs == 3; }));
    EXPECT_FALSE(stat.rearm_failed);
    lock.unlock();
    ASSERT_TRUE(timer.SetTimer(kNever, &stat));  // dropped unrun at destruction
  }
  // Unlike XTimer's stop, which reports each pending timer as cancelled, destroying this timer
  // does not call the handler for the one left.
  EXPECT_EQ(stat.runs, 3);
}

namespace {

struct FullCall {
  int32_t cancelled;
  uint64_t id;
  uint64_t periodic;
  // What on_timer receives as reserved: the second argument of the longer addTimer.
  uint64_t value;
};

// Records every call with its periodic flag and value; tests wait on it.
class FullRecorder : public TimerCallBack {
 public:
  void on_timer(int32_t cancelled, uint64_t id, uint64_t periodic, uint64_t reserved, void*) override {
    {
      std::lock_guard guard(mutex_);
      calls_.push_back({cancelled, id, periodic, reserved});
    }
    changed_.notify_all();
  }

  template <typename Condition>
  bool wait_for(Condition condition) {
    std::unique_lock lock(mutex_);
    // The condition runs with the mutex held and gets the list itself, so it must not call
    // calls(), which locks the same mutex.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return condition(calls_); });
  }

  std::vector<FullCall> calls() {
    std::lock_guard guard(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FullCall> calls_;
};

}  // namespace

// A periodic timer keeps firing with its flag and value until it is
// cancelled; then exactly one cancelled call ends it and nothing follows.
TEST(XTimer, PeriodicFiresUntilCancelledThenOneCancelledCall) {
  FullRecorder recorder;
  XTimer timer;
  ASSERT_TRUE(timer.start());
  uint64_t id = timer.addTimer(1, 0xCAFEu, true, &recorder, nullptr);
  ASSERT_NE(id, 0u);
  // At least 3, not exactly 3: at 1 ms intervals more calls may be recorded before this thread
  // wakes.
  ASSERT_TRUE(recorder.wait_for([](auto& calls) { return calls.size() >= 3; }));
  EXPECT_TRUE(timer.cancelTimer(id));
  // The cancelled call is waited for, since cancelTimer returning true does not show that it has
  // been recorded yet.
  ASSERT_TRUE(recorder.wait_for([](auto& calls) { return !calls.empty() && calls.back().cancelled == 1; }));
  EXPECT_FALSE(timer.cancelTimer(id));
  timer.stop();
  std::vector<FullCall> calls = recorder.calls();
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].id, id);
    EXPECT_EQ(calls[i].periodic, 1u);
    EXPECT_EQ(calls[i].value, 0xCAFEu);
    // With five calls the flags must read 0, 0, 0, 0, 1.
    EXPECT_EQ(calls[i].cancelled, i + 1 == calls.size() ? 1 : 0) << i;
  }
}

TEST(XTimer, CancelOfFiredOneShotOrUnknownIdCallsNothing) {
  FullRecorder recorder;
  XTimer timer;
  EXPECT_FALSE(timer.cancelTimer(1));  // not started
  ASSERT_TRUE(timer.start());
  uint64_t id = timer.addTimer(0, 7, false, &recorder, nullptr);
  ASSERT_TRUE(recorder.wait_for([](auto& calls) { return calls.size() == 1; }));
  // A one-shot timer's id is spent once it has fired, so cancelling it is refused just like an id
  // never given out.
  EXPECT_FALSE(timer.cancelTimer(id));
  EXPECT_FALSE(timer.cancelTimer(id + 100));
  uint64_t pending = timer.addTimer(kNever, 8, false, &recorder, nullptr);
  EXPECT_TRUE(timer.cancelTimer(pending));
  ASSERT_TRUE(recorder.wait_for([](auto& calls) { return calls.size() == 2; }));
  timer.stop();
  std::vector<FullCall> calls = recorder.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].cancelled, 0);
  EXPECT_EQ(calls[0].value, 7u);
  EXPECT_EQ(calls[0].periodic, 0u);
  EXPECT_EQ(calls[1].cancelled, 1);
  EXPECT_EQ(calls[1].id, pending);
  EXPECT_EQ(calls[1].value, 8u);
}

// Cancels racing with expiries: every one-shot timer gets exactly one call,
// and each periodic one exactly one cancelled call, its last.
TEST(XTimer, CancelRacingExpiryCallsEachTimerOnceMore) {
  FullRecorder recorder;
  XTimer timer;
  ASSERT_TRUE(timer.start());
  constexpr int kTimers = 200;
  std::vector<uint64_t> ids;
  // Every fourth timer is periodic, 50 of the 200, and the delays of 0 to 2 ms let some timers
  // expire while the loop below cancels.
  for (int i = 0; i < kTimers; ++i)
    ids.push_back(timer.addTimer(uint32_t(i % 3), uint32_t(i), i % 4 == 0, &recorder, nullptr));
  int cancelled = 0;
  // False for a one-shot timer that fired first, so the sum depends on timing and is used only as
  // a lower bound.
  for (int i = 0; i < kTimers; ++i) cancelled += timer.cancelTimer(ids[i]) ? 1 : 0;
  timer.stop();
  std::map<uint64_t, std::vector<FullCall>> by_id;
  for (const FullCall& call : recorder.calls()) by_id[call.id].push_back(call);
  int cancelled_calls = 0;
  for (int i = 0; i < kTimers; ++i) {
    // An id without calls gets an empty list here, which the next check reports.
    const std::vector<FullCall>& calls = by_id[ids[i]];
    ASSERT_FALSE(calls.empty()) << i;
    if (i % 4 == 0) {
      EXPECT_EQ(calls.back().cancelled, 1) << i;
    } else {
      // The single call may be an expiry or a cancellation, whichever won the race, so its flag is
      // not checked.
      EXPECT_EQ(calls.size(), 1u) << i;
    }
    for (size_t c = 0; c < calls.size(); ++c) {
      EXPECT_EQ(calls[c].value, uint64_t(i));
      if (c + 1 < calls.size()) {
        EXPECT_EQ(calls[c].cancelled, 0);
      }
    }
    // Adds 1 for each timer whose last call was a cancellation, by hand or by stop. Each
    // successful cancelTimer accounts for one of these, so the total can exceed that count but not
    // fall below it.
    cancelled_calls += calls.back().cancelled;
  }
  // Periodic timers not cancelled by hand were ended by stop.
  EXPECT_GE(cancelled_calls, cancelled);
}
