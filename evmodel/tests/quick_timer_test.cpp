// The quick timer queue driven pass by pass on a hand-stepped clock: when
// timers fire, the 30 s wheel boundary, late passes, a clock that stands
// or goes back, and the stop that fires everything as cancelled.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "evmodel/quick_timer.h"

namespace {

struct Fired {
  uint64_t at;     // the clock when it fired
  intptr_t which;  // the user data
  bool cancelled;
};

class Owner {
 public:
  explicit Owner(uint64_t* clock) : clock_(clock) {}
  void on_due(bool cancelled, void* data) { fired.push_back({*clock_, reinterpret_cast<intptr_t>(data), cancelled}); }
  void on_due_throwing(bool cancelled, void* data) {
    on_due(cancelled, data);
    throw std::runtime_error("owner failed");
  }
  std::vector<Fired> fired;

 private:
  uint64_t* clock_;
};

// A queue with no thread on a clock the test sets, one owner handle.
class QuickTimerTest : public ::testing::Test {
 protected:
  QuickTimerTest()
      : timer_(new GMQuickTimer(GMQuickTimer::Driver::kManual, [this] { return now_; })),
        owner_(&now_),
        queue_(timer_.get()) {}

  bool add(uint32_t delay, intptr_t which) {
    return queue_.SetTimer(delay, &owner_, &Owner::on_due, reinterpret_cast<void*>(which));
  }
  // Passes every 15 ms until `until`.
  void run_until(uint64_t until) {
    while (now_ + GMQuickTimer::kStepMs <= until) {
      now_ += GMQuickTimer::kStepMs;
      timer_->TimeDueProc();
    }
  }

  uint64_t now_ = 999990;  // a multiple of 15
  GMEmbedSmartPtr<GMQuickTimer> timer_;
  Owner owner_;
  GMQuickTimerQueue<Owner> queue_;
};

}  // namespace

TEST_F(QuickTimerTest, RefusedUntilStartedAndZeroDelayFiresInNextPass) {
  EXPECT_FALSE(add(0, 1));
  ASSERT_TRUE(timer_->Start());
  EXPECT_FALSE(timer_->Start());
  timer_->TimeDueProc();  // the first pass sets the wheel time
  ASSERT_TRUE(add(0, 2));
  timer_->TimeDueProc();  // same clock reading
  ASSERT_EQ(owner_.fired.size(), 1u);
  EXPECT_EQ(owner_.fired[0].which, 2);
  EXPECT_FALSE(owner_.fired[0].cancelled);
}

// A timer whose deadline is less than 30 s past the wheel time goes into
// the wheel, others into the far list; both fire within one step of their
// deadline. (Each pass leaves the wheel time one step ahead of the clock;
// adding 30 ms after the first pass makes the sorting pass's wheel time
// the time of the adds.)
TEST_F(QuickTimerTest, WheelBoundaryAtThirtySeconds) {
  ASSERT_TRUE(timer_->Start());
  timer_->TimeDueProc();
  now_ += 30;
  const uint64_t start = now_;
  struct Case {
    uint32_t delay;
    bool far;
  } cases[] = {{15, false}, {1000, false}, {29999, false}, {30000, true}, {30014, true}, {45000, true}, {90001, true}};
  for (const Case& c : cases) ASSERT_TRUE(add(c.delay, intptr_t(c.delay)));
  timer_->TimeDueProc();
  size_t far = 0;
  for (const Case& c : cases) far += c.far ? 1 : 0;
  EXPECT_EQ(timer_->counts().wheel, std::size(cases) - far);
  EXPECT_EQ(timer_->counts().far, far);

  run_until(start + 100000);
  ASSERT_EQ(owner_.fired.size(), std::size(cases));
  for (const Fired& fired : owner_.fired) {
    const uint64_t deadline = start + uint64_t(fired.which);
    EXPECT_FALSE(fired.cancelled);
    EXPECT_LE(fired.at, deadline + GMQuickTimer::kStepMs) << fired.which;
    EXPECT_GE(fired.at + GMQuickTimer::kStepMs, deadline) << fired.which;
  }
  EXPECT_EQ(timer_->counts().wheel, 0u);
  EXPECT_EQ(timer_->counts().far, 0u);
}

// A pass that comes late passes every whole step behind it at once, firing
// the slots in order.
TEST_F(QuickTimerTest, LatePassFiresPassedSlotsInOrder) {
  ASSERT_TRUE(timer_->Start());
  timer_->TimeDueProc();
  for (intptr_t i = 5; i >= 1; --i) ASSERT_TRUE(add(uint32_t(i * 30), i));
  now_ += 15;
  timer_->TimeDueProc();  // sorted into the wheel
  EXPECT_TRUE(owner_.fired.empty());
  now_ += 200;
  timer_->TimeDueProc();
  ASSERT_EQ(owner_.fired.size(), 5u);
  for (intptr_t i = 0; i < 5; ++i) EXPECT_EQ(owner_.fired[size_t(i)].which, i + 1);
}

// A clock that stands still or goes back still advances the wheel by one
// step per pass: a timer sorted five slots ahead fires at the fifth pass.
TEST_F(QuickTimerTest, ClockThatGoesBackAdvancesOneStepPerPass) {
  ASSERT_TRUE(timer_->Start());
  timer_->TimeDueProc();
  now_ += 30;
  ASSERT_TRUE(add(60, 1));
  timer_->TimeDueProc();  // sorted 60 ms past the wheel time
  now_ -= 5000;
  for (int pass = 0; pass < 4; ++pass) {
    timer_->TimeDueProc();
    EXPECT_TRUE(owner_.fired.empty()) << pass;
  }
  timer_->TimeDueProc();
  ASSERT_EQ(owner_.fired.size(), 1u);
}

// Stop fires what is still in the entry lists at once, the wheel's and the
// far list's timers at the next pass, all as cancelled; adds are refused.
TEST_F(QuickTimerTest, StopFiresEveryTimerOnceAsCancelled) {
  ASSERT_TRUE(timer_->Start());
  timer_->TimeDueProc();
  ASSERT_TRUE(add(100, 1));      // wheel
  ASSERT_TRUE(add(40000, 2));    // far
  timer_->TimeDueProc();
  ASSERT_TRUE(add(50, 3));       // still in its entry list
  timer_->Stop();
  ASSERT_EQ(owner_.fired.size(), 1u);
  EXPECT_EQ(owner_.fired[0].which, 3);
  EXPECT_TRUE(owner_.fired[0].cancelled);
  EXPECT_FALSE(add(10, 4));
  timer_->TimeDueProc();
  ASSERT_EQ(owner_.fired.size(), 3u);
  for (const Fired& fired : owner_.fired) EXPECT_TRUE(fired.cancelled);
  timer_->TimeDueProc();
  EXPECT_EQ(owner_.fired.size(), 3u);
  EXPECT_TRUE(timer_->Start());  // may run again
}

// The last reference fires what is left as cancelled.
TEST_F(QuickTimerTest, DestructionFiresLeftoversAsCancelled) {
  ASSERT_TRUE(timer_->Start());
  timer_->TimeDueProc();
  ASSERT_TRUE(add(100, 1));
  ASSERT_TRUE(add(40000, 2));
  timer_->TimeDueProc();
  ASSERT_TRUE(add(10, 3));
  timer_ = nullptr;
  queue_ = GMQuickTimerQueue<Owner>();  // the handle's reference was the last
  ASSERT_EQ(owner_.fired.size(), 3u);
  for (const Fired& fired : owner_.fired) EXPECT_TRUE(fired.cancelled);
}

// An owner that throws is reported and the next timer still fires.
TEST_F(QuickTimerTest, ThrowingOwnerDoesNotStopTheOthers) {
  ASSERT_TRUE(timer_->Start());
  timer_->TimeDueProc();
  ASSERT_TRUE(queue_.SetTimer(0, &owner_, &Owner::on_due_throwing, reinterpret_cast<void*>(1)));
  ASSERT_TRUE(add(0, 2));
  timer_->TimeDueProc();
  ASSERT_EQ(owner_.fired.size(), 2u);
  EXPECT_EQ(owner_.fired[1].which, 2);
}

TEST(QuickTimer, OwnerHandlesTakeEntryListsInTurn) {
  GMEmbedSmartPtr<GMQuickTimer> timer(new GMQuickTimer(GMQuickTimer::Driver::kManual, [] { return uint64_t(0); }));
  for (uint32_t i = 0; i < 205; ++i) EXPECT_EQ(timer->take_owner_index(), i % 100);
  QuickTimerItem item;
  ASSERT_TRUE(timer->Start());
  EXPECT_FALSE(timer->add(100, &item));
  GMQuickTimerQueue<Owner> detached;
  EXPECT_FALSE(detached.SetTimer(0, nullptr, &Owner::on_due, nullptr));
}

// The thread sleeps until the pass that fires the first waiting timer: the
// pass due after the last one, for what is in the wheel, the far list, both,
// or nothing (a stopped queue fires everything and waits for nothing).
TEST_F(QuickTimerTest, NextPassIsDueWhenTheFirstWaitingTimerIs) {
  struct Case {
    const char* what;
    std::vector<uint32_t> delays;
    bool stop;
    uint64_t due;  // from the sorting pass's clock; 0: none
  } cases[] = {
      {"nothing waits", {}, false, 0},
      {"a timer in the next slot", {10}, false, 15},
      {"the first of three in the wheel", {900, 100, 29000}, false, 105},
      {"a far timer alone", {45000}, false, 45000},
      {"the wheel before the far list", {45000, 200}, false, 210},
      {"stopped", {100, 45000}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    timer_ = GMEmbedSmartPtr<GMQuickTimer>(new GMQuickTimer(GMQuickTimer::Driver::kManual, [this] { return now_; }));
    queue_ = GMQuickTimerQueue<Owner>(timer_.get());
    ASSERT_TRUE(timer_->Start());
    timer_->TimeDueProc();
    now_ += 30;
    const uint64_t start = now_;
    for (uint32_t delay : c.delays) ASSERT_TRUE(add(delay, 1));
    timer_->TimeDueProc();
    if (c.stop) {
      timer_->Stop();
      timer_->TimeDueProc();
    }
    EXPECT_EQ(timer_->next_pass_due(), c.due == 0 ? UINT64_MAX : start + c.due);
  }
}
