// The space accounting against user records in the real ZooKeeper test
// service: what is booked, what a pass writes back, and that a record
// changed by someone else keeps both changes.
#include <gtest/gtest.h>

#include <unistd.h>
#include <zookeeper/proto.h>

#include "storage/access/core/manager.h"
#include "storage/access/core/space_book.h"
#include "storage/access/testing/fake_agent.h"
#include "storage/access/testing/zk_drop_proxy.h"
#include "storage/access/testing/zk_nodes.h"

namespace {

using namespace access_test;

class SpaceBookZk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(zk_address().empty()) << "REPLAYER_ZK_ADDRESS is not set: run under scripts/with-services.sh";
    ASSERT_TRUE(zk_.ok());
    user_ = "/sys-" + std::to_string(getpid()) + "/users/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    book_.set_hosts(zk_address());
    ASSERT_TRUE(book_.connect(20000));
    book_.set_enabled(true);
    book_.set_user_path(user_.c_str());
  }
  uint64_t record_used() {
    uint64_t used = 0, total = 0;
    EXPECT_TRUE(zk_.user_values(user_, used, total));
    return used;
  }
  ZkNodes zk_;
  SpaceBook book_;
  std::string user_;
};

TEST_F(SpaceBookZk, FirstBookingReadsTheRecordAndThePassWritesItBack) {
  ASSERT_TRUE(zk_.put_user(user_, 1000, 5000));
  book_.update_space_info(0, 100, nullptr);  // the default user
  uint64_t used = 0, total = 0;
  ASSERT_TRUE(book_.get_user_space_info(user_.c_str(), &used, &total));
  EXPECT_EQ(used, 1100u);
  EXPECT_EQ(total, 5000u);
  EXPECT_EQ(record_used(), 1000u);  // nothing written before the pass
  book_.pass();
  EXPECT_EQ(record_used(), 1100u);  // other bytes of the record unchanged (checked by user_values)

  // The increment is cleared: a later pass writes nothing over another writer.
  ASSERT_TRUE(zk_.put_user(user_, 7, 5000));
  book_.pass();
  EXPECT_EQ(record_used(), 7u);
}

// A pass whose write lands but whose answer is lost with the connection
// books its increment once: the next pass finds the write in the record.
TEST_F(SpaceBookZk, WriteWhoseAnswerWasLostIsBookedOnce) {
  ASSERT_TRUE(zk_.put_user(user_, 1000, 5000));
  ZkDropProxy proxy(zk_address());
  ASSERT_TRUE(proxy.ok());
  SpaceBook book;
  book.set_hosts(proxy.address());
  ASSERT_TRUE(book.connect(20000));
  book.set_enabled(true);
  book.set_user_path(user_.c_str());
  book.update_space_info(0, 100, nullptr);
  proxy.arm(ZOO_SETDATA_OP);
  book.pass();
  ASSERT_EQ(proxy.dropped(), 1) << "the answer was not lost: nothing shown";
  EXPECT_EQ(record_used(), 1100u);
  book.pass();  // a new session
  EXPECT_EQ(record_used(), 1100u) << "booked twice";
  book.update_space_info(0, 50, nullptr);
  book.pass();
  EXPECT_EQ(record_used(), 1150u);
}

TEST_F(SpaceBookZk, AnotherWritersChangeIsKept) {
  ASSERT_TRUE(zk_.put_user(user_, 1000, 5000));
  book_.update_space_info(0, 100, user_.c_str());
  ASSERT_TRUE(zk_.put_user(user_, 3000, 5000));  // someone else booked 2000 meanwhile
  book_.pass();
  EXPECT_EQ(record_used(), 3100u);
}

TEST_F(SpaceBookZk, WhatIsBookedAndTheFloorAtZero) {
  ASSERT_TRUE(zk_.put_user(user_, 200, 5000));
  book_.update_space_info(5, 1000, nullptr);    // failed: not booked
  book_.update_space_info(0, 0, nullptr);       // no change
  book_.update_space_info(110, -300, nullptr);  // timed out: may have happened, booked
  uint64_t used = 99, total = 0;
  ASSERT_TRUE(book_.get_user_space_info(user_.c_str(), &used, &total));
  EXPECT_EQ(used, 0u);  // never below 0
  book_.pass();
  EXPECT_EQ(record_used(), 0u);  // max(0, 200 - 300)
}

TEST_F(SpaceBookZk, QuotaAndQueries) {
  uint64_t used = 9, total = 9;
  EXPECT_FALSE(book_.get_user_space_info(user_.c_str(), &used, &total));
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(total, 0u);
  EXPECT_FALSE(book_.is_over_quota(nullptr, 1));  // record never read: never refused

  ASSERT_TRUE(zk_.put_user(user_, 4999, 5000));
  book_.update_space_info(0, 1, nullptr);  // used == total now
  EXPECT_TRUE(book_.is_over_quota(nullptr, 1));
  EXPECT_FALSE(book_.is_over_quota(nullptr, 0));
  book_.set_enabled(false);
  EXPECT_FALSE(book_.is_over_quota(nullptr, 1));
  EXPECT_FALSE(book_.get_user_space_info(user_.c_str(), &used, &total));
}

TEST_F(SpaceBookZk, RecordOfAnotherLengthIsNeverWrittenBack) {
  ASSERT_TRUE(zk_.put(user_, "short", 5));
  book_.update_space_info(0, 100, nullptr);
  book_.pass();
  std::string bytes;
  ASSERT_TRUE(zk_.get(user_, bytes));
  EXPECT_EQ(bytes, "short");
}

TEST_F(SpaceBookZk, StopWritesPendingChangesBeforeItEnds) {
  ASSERT_TRUE(zk_.put_user(user_, 1000, 5000));
  FakePool pool;
  ManagerParts parts;
  parts.pool = &pool;
  parts.passes = Passes::kByHand;
  parts.agent_factory = [](const char*) { return AgentRef(); };
  Manager manager(parts);
  manager.space().set_user_path(user_.c_str());
  manager.space().set_enabled(true);
  const BootstrapInfo info = test_bootstrap();
  ASSERT_TRUE(manager.start(1, &info, 20000, nullptr, false));
  manager.space().update_space_info(0, 250, nullptr);
  EXPECT_EQ(record_used(), 1000u);
  manager.stop();
  EXPECT_EQ(record_used(), 1250u);
}

}  // namespace
