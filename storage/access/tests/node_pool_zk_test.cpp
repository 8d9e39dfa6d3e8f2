// The node pool against the real ZooKeeper test service: records of both
// layouts read whole, children of any other shape skipped, an empty list,
// and a session lost under the pool replaced within the listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>

#include "storage/access/core/node_pool.h"
#include "storage/access/core/placement.h"
#include "storage/access/testing/zk_nodes.h"

namespace {

using namespace access_test;

class NodePoolZk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(zk_address().empty()) << "REPLAYER_ZK_ADDRESS is not set: run under scripts/with-services.sh";
    ASSERT_TRUE(zk_.ok());
    ASSERT_TRUE(pool_.init(zk_address(), 20000));
  }
  ZkNodes zk_;
  CloudNodesPool pool_;
};

TEST_F(NodePoolZk, ReadsCurrentAndOldRecordsAndSkipsTheRest) {
  // A cluster of its own for this test.
  const uint32_t cluster = zk_.cluster_id() + 1000000;
  NodeList empty;
  ASSERT_TRUE(zk_.put("/nodes_" + std::to_string(cluster), nullptr, 0));
  EXPECT_EQ(pool_.get_neighbor_node_list(cluster, empty), 0);
  EXPECT_TRUE(empty.empty());

  const NodeRecord current = make_node(200, 2, 5002);
  const NodeRecord old_source = make_node(100, 1, 5001);
  uint8_t old[80];
  encode_old_node_record(old_source, old);
  NodeRecord newer = make_node(300, 3, 5003);
  newer.version = kNodeRecordVersion + 1;
  const std::string base = "/nodes_" + std::to_string(cluster) + "/";
  ASSERT_TRUE(zk_.put(base + "a-old", old, sizeof old));
  ASSERT_TRUE(zk_.put(base + "b-current", &current, sizeof current));
  ASSERT_TRUE(zk_.put(base + "c-newer", &newer, sizeof newer));
  ASSERT_TRUE(zk_.put(base + "d-short", &current, 100));
  ASSERT_TRUE(zk_.put(base + "e-long", std::string(200, 'x').data(), 200));

  NodeList nodes;
  ASSERT_EQ(pool_.get_neighbor_node_list(cluster, nodes), 0);
  ASSERT_EQ(nodes.size(), 2u);
  std::sort(nodes.begin(), nodes.end(), [](const NodeRecord& a, const NodeRecord& b) { return a.node_number < b.node_number; });
  EXPECT_EQ(nodes[0].node_number, 1u);
  EXPECT_EQ(nodes[0].proxy_address.port, 4186);
  EXPECT_EQ(nodes[0].storage_address.port, 5001);
  EXPECT_EQ(nodes[0].magic, kNodeRecordMagic);
  EXPECT_EQ(std::memcmp(&nodes[1], &current, sizeof current), 0);
}

// The node list is read by all and written only under the cluster's
// credential: an outsider adds no record to it, and a list or a record that
// the cluster's own account did not publish (another ACL, or one set after
// the node was made) never becomes a storage node.
TEST_F(NodePoolZk, OnlyRecordsTheClusterPublishedAreTaken) {
  const uint32_t cluster = zk_.cluster_id() + 3000000;
  const std::string list = "/nodes_" + std::to_string(cluster);
  const NodeRecord ours = make_node(100, 1, 5001);
  ASSERT_TRUE(zk_.put(list + "/a-ours", &ours, sizeof ours));

  OutsiderSession outsider(zk_address());
  ASSERT_TRUE(outsider.ok());
  const NodeRecord theirs = make_node(200, 2, 5002);
  EXPECT_EQ(outsider.create(list + "/b-outsider", &theirs, sizeof theirs), ZNOAUTH) << "the list is ours to write";
  char read[sizeof(NodeRecord)];
  int length = sizeof read;
  EXPECT_EQ(zoo_get(outsider.handle(), (list + "/a-ours").c_str(), 0, read, &length, nullptr), ZOK)
      << "but everybody's to read";

  // Records of other ACLs, as an older deployment or a changed ACL leave them.
  zhandle_t* zh = zk_.handle();
  EXPECT_EQ(zoo_create(zh, (list + "/c-open").c_str(), reinterpret_cast<const char*>(&theirs), sizeof theirs,
                       &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0),
            ZOK);
  const NodeRecord reset = make_node(300, 3, 5003);
  ASSERT_TRUE(zk_.put(list + "/d-acl-set-again", &reset, sizeof reset));
  ACL_vector acl{};
  Stat stat{};
  ASSERT_EQ(zoo_get_acl(zh, (list + "/d-acl-set-again").c_str(), &acl, &stat), ZOK);
  EXPECT_EQ(zoo_set_acl(zh, (list + "/d-acl-set-again").c_str(), -1, &acl), ZOK);
  deallocate_ACL_vector(&acl);

  NodeList nodes;
  ASSERT_EQ(pool_.get_neighbor_node_list(cluster, nodes), 0);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].node_number, 1u);

  // A whole list an outsider made before the cluster did: nothing of it.
  const uint32_t planted = zk_.cluster_id() + 4000000;
  ASSERT_EQ(outsider.create("/nodes_" + std::to_string(planted) + "/n1", &theirs, sizeof theirs), ZOK);
  NodeList none;
  EXPECT_EQ(pool_.get_neighbor_node_list(planted, none), ZNOAUTH);
  EXPECT_TRUE(none.empty());
}

TEST_F(NodePoolZk, LostSessionIsReopenedByTheNextListing) {
  const uint32_t cluster = zk_.cluster_id() + 2000000;  // a cluster of its own
  const NodeRecord node = make_node(100, 1, 5001);
  ASSERT_TRUE(zk_.put("/nodes_" + std::to_string(cluster) + "/n1", &node, sizeof node));
  NodeList before;
  ASSERT_EQ(pool_.get_neighbor_node_list(cluster, before), 0);
  ASSERT_EQ(before.size(), 1u);
  pool_.uninit();  // the session is gone
  NodeList after;
  EXPECT_EQ(pool_.get_neighbor_node_list(cluster, after), 0);
  EXPECT_EQ(after.size(), 1u);
  EXPECT_NE(pool_.session_id().client_id, 0);
}

TEST_F(NodePoolZk, FailedListingReplacesTheSessionOnceThenReportsTheError) {
  // A chroot that does not exist: every listing fails with ZNONODE.
  CloudNodesPool rooted;
  ASSERT_TRUE(rooted.init(zk_address() + "/no-such-root-" + std::to_string(zk_.cluster_id()), 20000));
  const clientid_t first = rooted.session_id();
  NodeList nodes;
  EXPECT_EQ(rooted.get_neighbor_node_list(zk_.cluster_id(), nodes), ZNONODE);
  EXPECT_TRUE(nodes.empty());
  EXPECT_NE(rooted.session_id().client_id, first.client_id);  // replaced within the call

  // A pool whose servers are gone answers an error, never a success.
  CloudNodesPool nowhere;
  EXPECT_FALSE(nowhere.init("127.0.0.1:1", 300));
  NodeList none;
  EXPECT_NE(nowhere.get_neighbor_node_list(zk_.cluster_id(), none), 0);
}

}  // namespace
