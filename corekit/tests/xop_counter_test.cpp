// The operation counter's summaries as the real logging library writes
// them. Intervals run at 1/100 of their length (set before any test runs,
// for corekit's copy of them too): a summary every 50 ms, the "5 s" window
// 50 ms long.
#include "corekit/opcounter/xop_counter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/gmhelper/gm_interval.h"
#include "corekit/mempool/xmem_pool.h"
#include "corekit/tests/log_capture.h"
#include "corekit/tests/wait_until.h"

namespace {

// Before corekit reads its intervals.
const int kScaled = (gm::testing::set_interval_scale(0.01), 0);

class XOPCounterTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { capture_ = new LogCapture; }
  static void TearDownTestSuite() {
    XSingleton<XOPCounter>::destroy();
    delete capture_;
  }
  static XOPCounter& counter() { return *XSingleton<XOPCounter>::inst(); }
  static LogCapture* capture_;
};
LogCapture* XOPCounterTest::capture_ = nullptr;

int count_records(const LogCapture& capture, const std::string& needle) {
  int n = 0;
  for (const LoggedRecord& record : capture.records())
    if (record.text.find(needle) != std::string::npos) ++n;
  return n;
}

// The windows turn at their own pace (the long ones rarely), so the short
// window shows the operation first and the long ones once they turned.
TEST_F(XOPCounterTest, OneOperationIsListedUntilItLeavesTheShortWindow) {
  ASSERT_EQ(kScaled, 0);
  counter().count_op("once", "read", 5);
  EXPECT_TRUE(wait_until([] {
    LoggedRecord r = capture_->find("XOPCounter::output_proc->once:1(10m 1m 5s)\nread             count:(");
    return r.level == 'D' && r.text.find("  1) av time(") != std::string::npos;
  }));
  EXPECT_TRUE(wait_until([] { return capture_->find("once:1(10m 1m 5s)\nread             count:(  1   1   0)").level != 0; }));
  // Counts, averages and maxima are statistics of their own, each turning its
  // windows on its own timer: one summary may catch them between turns, but
  // the averages reach the same state as the counts.
  EXPECT_TRUE(wait_until([] { return capture_->find("read             count:(  1   1   0) av time(  5   5   0)").level != 0; }));
}

TEST_F(XOPCounterTest, GroupsWithoutOperationsWriteNothing) {
  counter().set_warning_threshold("quiet", "op", 1);
  counter().count_op("noisy", "op", 1);
  EXPECT_TRUE(wait_until([] { return count_records(*capture_, "noisy:1(10m 1m 5s)") >= 3; }));
  EXPECT_EQ(count_records(*capture_, "quiet:"), 0);
}

TEST_F(XOPCounterTest, ThresholdsRaiseTheLevel) {
  counter().set_warning_threshold("slow", "op", 10);
  counter().set_error_threshold("slow", "op", 1000);
  counter().count_op("slow", "op", 20);
  counter().set_error_threshold("failing", "op", 10);
  counter().count_op("failing", "op", 20);
  counter().count_op("fine", "op", 20);
  EXPECT_TRUE(wait_until([] { return capture_->find("slow:1(10m 1m 5s)").level == 'W'; }));
  EXPECT_TRUE(wait_until([] { return capture_->find("failing:1(10m 1m 5s)").level == 'E'; }));
  EXPECT_TRUE(wait_until([] { return capture_->find("fine:1(10m 1m 5s)").level == 'D'; }));
}

TEST_F(XOPCounterTest, LargeGroupIsSplitIntoNumberedParts) {
  for (int i = 0; i < 30; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "operation_%02d", i);
    counter().count_op("big", name, 1);
  }
  EXPECT_TRUE(wait_until([] { return capture_->find("big:3\n").level != 0; }));
  LoggedRecord first = capture_->find("big:1(10m 1m 5s)");
  LoggedRecord second = capture_->find("big:2\n");
  ASSERT_NE(first.level, 0);
  ASSERT_NE(second.level, 0);
  const size_t prefix = std::string("XOPCounter::output_proc->").size();
  EXPECT_LE(first.text.size() - prefix, 899u);
  EXPECT_GT(first.text.size() - prefix, 700u);
  EXPECT_NE(second.text.find("operation_"), std::string::npos);
}

TEST_F(XOPCounterTest, PoolRefusalIsAnErrorRecord) {
  EXPECT_EQ(XMemPool::alloc(0, "zero-caller"), nullptr);
  EXPECT_TRUE(wait_until([] {
    return capture_->find("XMemPool:alloc->the mem requested by zero-caller is too large,size=0").level == 'E';
  }));
}

}  // namespace
