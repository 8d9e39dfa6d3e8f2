/*
 * Exercises the registry through a subclass that records its timeouts. Reference counts show when
 * the registry holds an operation and its handle: not at all until a check is started, and then
 * from add_operation until removal or the sweep. The result of remove_operation tells the
 * completing side whether it still has to notify.
 */
#include "evmodel/aio/operation_timeout_checker.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/gmhelper/gm_embed_smart_ptr.h"

namespace aio {
namespace {

struct TestHandle : BasePerHandle {};

class Checker : public OperationTimeoutChecker {
 public:
  // Stops the sweep while the fields below still exist, since on_timeout writes to them from
  // another thread.
  ~Checker() override { stop_check(); }
  void on_timeout(BasePerHandle*, PerIO* pio) override {
    timed_out_id = pio->op_id;
    timeouts.fetch_add(1);
    // Set last: the id above is a plain integer, which the test reads only after waiting on this
    // event.
    fired.set();
  }
  std::atomic<int> timeouts{0};
  uint64_t timed_out_id = 0;
  plat::Event fired{plat::Event::Reset::manual};
};

TEST(OperationTimeoutCheckerTest, InertRegistryKeepsNothingAndAlwaysRemoves) {
  Checker checker;
  GMEmbedSmartPtr<BasePerHandle> handle(new TestHandle);
  GMEmbedSmartPtr<PerIO> pio(new PerIO);
  checker.add_operation(pio.get(), handle.get());
  EXPECT_EQ(pio->refCount(), 1);
  EXPECT_EQ(handle->refCount(), 1);
  EXPECT_TRUE(checker.remove_operation(pio.get()));
  EXPECT_TRUE(checker.remove_operation(pio.get())) << "inert: every completion notifies";
  EXPECT_FALSE(checker.start_check(OperationTimeoutChecker::kNoDeadline));
  EXPECT_FALSE(checker.start_check(0));
}

TEST(OperationTimeoutCheckerTest, OperationIdsAreDrawnInOrder) {
  GMEmbedSmartPtr<PerIO> a(new PerIO), b(new PerIO);
  EXPECT_EQ(b->op_id, a->op_id + 1);
}

TEST(OperationTimeoutCheckerTest, RemovedInTimeHoldsNoReferences) {
  Checker checker;
  // A deadline far longer than the test, so the sweep cannot answer the operation first.
  ASSERT_TRUE(checker.start_check(3600 * 1000));
  GMEmbedSmartPtr<BasePerHandle> handle(new TestHandle);
  GMEmbedSmartPtr<PerIO> pio(new PerIO);
  checker.add_operation(pio.get(), handle.get());
  checker.add_operation(pio.get(), handle.get());  // present already: kept as it is
  // One reference is the test's smart pointer, the other the registry's; the repeated add took
  // none.
  EXPECT_EQ(pio->refCount(), 2);
  EXPECT_EQ(handle->refCount(), 2);
  EXPECT_TRUE(checker.remove_operation(pio.get()));
  EXPECT_FALSE(checker.remove_operation(pio.get()));
  EXPECT_EQ(pio->refCount(), 1);
  EXPECT_EQ(handle->refCount(), 1);
}

TEST(OperationTimeoutCheckerTest, ACompletionAfterTheSweepIsNotNotifiedTwice) {
  Checker checker;
  ASSERT_TRUE(checker.start_check(1));
  GMEmbedSmartPtr<BasePerHandle> handle(new TestHandle);
  GMEmbedSmartPtr<PerIO> pio(new PerIO);
  checker.add_operation(pio.get(), handle.get());
  checker.fired.wait(-1);
  EXPECT_EQ(checker.timed_out_id, pio->op_id);
  EXPECT_FALSE(checker.remove_operation(pio.get())) << "the sweep answered it";
  EXPECT_EQ(checker.timeouts.load(), 1);
  // The event fires inside on_timeout, when the sweep may still hold its references, so the counts
  // are read only after the stop.
  checker.stop_check();
  EXPECT_EQ(pio->refCount(), 1);
  EXPECT_EQ(handle->refCount(), 1);
  EXPECT_TRUE(checker.remove_operation(pio.get())) << "inert again";
}

}  // namespace
}  // namespace aio
