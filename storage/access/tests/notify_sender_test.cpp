// Notify senders without a node: the notice records, who gets a delete
// notice, and the bounds of the queues.
#include <gtest/gtest.h>

#include <cstring>

#include "storage/access/core/notify_sender.h"
#include "storage/access/testing/zk_nodes.h"

namespace {

using namespace access_test;

TEST(NoticeRecords, NameAndDirectoryOfAPath) {
  const struct {
    const char* name;
    const char* path;
    bool dir_only_allowed;
    bool made;
    const char* name_out;
    const char* dir_out;
  } rows[] = {
      {"", "/17/ab/file.data", true, true, "file.data", "/17/ab/"},
      {"", "file.data", true, true, "file.data", ""},  // no slash: all name
      {"", "/17/ab/", true, true, "", "/17/ab/"},               // a delete of a folder path
      {"", "/17/ab/", false, false, "", ""},                    // no repair notice for it
      {"file.data", "/17/ab/file.data", false, true, "file.data", "/17/ab/"},
      {"other", "/17/ab/file.data", false, true, "other", "/17/ab/file.data"},
  };
  for (const auto& row : rows) {
    std::string name, dir;
    EXPECT_EQ(split_notice_path(row.name, row.path, row.dir_only_allowed, name, dir), row.made) << row.path;
    if (!row.made) continue;
    EXPECT_EQ(name, row.name_out) << row.path;
    EXPECT_EQ(dir, row.dir_out) << row.path;
  }
}

TEST(NoticeRecords, LayoutAndSizeLimit) {
  const Id128 file = id_of_word0(0x12345678);
  const NoticeAttr attr = notice_attr(0x0102030405060708ull, 2, 1);
  const std::vector<uint8_t> d = delete_notice(file, "f", "/d/", attr);
  ASSERT_EQ(d.size(), 4u + 16 + 2 + 1 + 2 + 3 + 16);
  uint16_t total = 0, body = 0;
  std::memcpy(&total, d.data(), 2);
  std::memcpy(&body, d.data() + 2, 2);
  EXPECT_EQ(body, d.size() - 4);
  EXPECT_EQ(total, body + 2);
  EXPECT_EQ(std::memcmp(d.data() + 4, file.bytes, 16), 0);
  EXPECT_EQ(d[20], 1);  // name length, little-endian
  EXPECT_EQ(d[22], 'f');
  EXPECT_EQ(d[23], 3);
  EXPECT_EQ(std::memcmp(d.data() + 28, attr.data(), 16), 0);
  EXPECT_EQ(attr[8], 2);
  EXPECT_EQ(attr[9], 1);

  const std::vector<uint8_t> r = repair_notice(file, "f", "/d/", attr, {id_of_word0(1), id_of_word0(2)});
  ASSERT_EQ(r.size(), d.size() + 2 + 32);
  EXPECT_EQ(r[d.size()], 2);  // source count behind the attribute block

  // Name plus directory plus 36 bytes must fit 1020; a repair needs 38 and
  // 16 per source.
  EXPECT_FALSE(delete_notice(file, std::string(984, 'n'), "", attr).empty());
  EXPECT_TRUE(delete_notice(file, std::string(985, 'n'), "", attr).empty());
  EXPECT_FALSE(repair_notice(file, std::string(966, 'n'), "", attr, {id_of_word0(1)}).empty());
  EXPECT_TRUE(repair_notice(file, std::string(967, 'n'), "", attr, {id_of_word0(1)}).empty());
}

class Senders : public ::testing::Test {
 protected:
  Senders() {
    for (uint32_t i = 1; i <= 5; ++i) nodes_.push_back(make_node(0x10000000u * i, i, static_cast<uint16_t>(i)));
    NotifyParts parts;
    parts.nodes = [this](uint32_t, NodeList& out) {
      out = nodes_;
      return 0;
    };
    parts.clock = &clock_;
    sender_ = std::make_unique<NotifySender>(parts);
    sender_->init("DeleteFile", Passes::kByHand);
  }
  NodeList nodes_;
  ManualClock clock_;
  std::unique_ptr<NotifySender> sender_;
};

TEST_F(Senders, DeleteNoticesGoToTheFirstCopiesOfTheRing) {
  const Id128 file = id_of_word0(0x25000000);  // the ring starts at node 3
  sender_->send_delete_notices(7, file, {}, "/17/ab/file.data", notice_attr(100, 2, 0));
  std::vector<size_t> queued;
  for (const NodeRecord& n : nodes_) queued.push_back(sender_->queued(7, node_id_of(n)));
  EXPECT_EQ(queued, (std::vector<size_t>{0, 0, 1, 1, 0}));
  // A copy count of 0 means 3.
  sender_->send_delete_notices(7, file, {}, "/17/ab/file.data", notice_attr(100, 0, 0));
  queued.clear();
  for (const NodeRecord& n : nodes_) queued.push_back(sender_->queued(7, node_id_of(n)));
  EXPECT_EQ(queued, (std::vector<size_t>{0, 0, 2, 2, 1}));
  EXPECT_EQ(sender_->queued(8, node_id_of(nodes_[2])), 0u);  // queues are per cluster
}

TEST_F(Senders, RepairNoticesNeedASourceAndAFileName) {
  const Id128 file = id_of_word0(0x25000000);
  const NoticeAttr attr = notice_attr(100, 2, 0);
  sender_->send_repair_notices(7, file, "/17/ab/file.data", attr, {nodes_[0]}, {});
  sender_->send_repair_notices(7, file, "/17/ab/", attr, {nodes_[0]}, {nodes_[1]});
  EXPECT_EQ(sender_->queued(7, node_id_of(nodes_[0])), 0u);
  sender_->send_repair_notices(7, file, "/17/ab/file.data", attr, {nodes_[0]}, {nodes_[1], nodes_[2]});
  EXPECT_EQ(sender_->queued(7, node_id_of(nodes_[0])), 1u);
}

// A queue keeps its newest 1000 notices whatever happens at the node, and
// the queue of a node that left the cluster goes after the grace period.
TEST_F(Senders, QueuesStayBounded) {
  const Id128 node = node_id_of(nodes_[0]);
  for (uint32_t i = 0; i < 1500; ++i) {
    sender_->notify(7, node, delete_notice(id_of_word0(i), "f", "/", notice_attr(i, 2, 0)));
  }
  EXPECT_EQ(sender_->queued(7, node), kNoticeQueueMax);
  // No agent: a tick writes nothing and keeps the bound; while notices
  // wait, each tick asks for the next.
  EXPECT_TRUE(sender_->tick());
  EXPECT_EQ(sender_->queued(7, node), kNoticeQueueMax);

  nodes_.erase(nodes_.begin());  // the node leaves the cluster
  EXPECT_TRUE(sender_->tick());
  EXPECT_EQ(sender_->queue_count(), 1u);
  clock_.advance(59999);
  EXPECT_TRUE(sender_->tick());
  EXPECT_EQ(sender_->queue_count(), 1u);
  clock_.advance(1);
  EXPECT_FALSE(sender_->tick()) << "nothing waits any more: the sender may sleep";
  EXPECT_EQ(sender_->queue_count(), 0u);
}

}  // namespace
