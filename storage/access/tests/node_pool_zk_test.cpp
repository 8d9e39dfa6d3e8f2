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

// Expires a session by connecting a second client with its id and
// password and closing that client.
bool expire_session(const clientid_t& id) {
  struct Connected {
    std::mutex lock;
    std::condition_variable changed;
    bool up = false;
    static void watcher(zhandle_t*, int type, int state, const char*, void* context) {
      auto* self = static_cast<Connected*>(context);
      if (type != ZOO_SESSION_EVENT || state != ZOO_CONNECTED_STATE) return;
      std::lock_guard hold(self->lock);
      self->up = true;
      self->changed.notify_all();
    }
  } connected;
  zhandle_t* thief = zookeeper_init(zk_address().c_str(), &Connected::watcher, 20000, &id, &connected, 0);
  if (thief == nullptr) return false;
  bool up;
  {
    std::unique_lock hold(connected.lock);
    up = connected.changed.wait_for(hold, std::chrono::seconds(30), [&] { return connected.up; });
  }
  zookeeper_close(thief);
  return up;
}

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

TEST_F(NodePoolZk, LostSessionIsReplacedWithinTheListing) {
  const NodeRecord node = make_node(100, 1, 5001);
  ASSERT_TRUE(zk_.put_node("n1", node));
  NodeList before;
  ASSERT_EQ(pool_.get_neighbor_node_list(zk_.cluster_id(), before), 0);
  ASSERT_EQ(before.size(), 1u);

  // Expire the pool's session under it (a second client on the same
  // session closes it): the next listing fails on the dead session, and the
  // pool must reconnect and list again within the same call.
  clientid_t id = pool_.session_id();
  ASSERT_NE(id.client_id, 0);
  ASSERT_TRUE(expire_session(id));
  NodeList after;
  EXPECT_EQ(pool_.get_neighbor_node_list(zk_.cluster_id(), after), 0);
  EXPECT_EQ(after.size(), 1u);
  EXPECT_NE(pool_.session_id().client_id, id.client_id);

  // No session at all: the listing opens one.
  pool_.uninit();
  NodeList reopened;
  EXPECT_EQ(pool_.get_neighbor_node_list(zk_.cluster_id(), reopened), 0);
  EXPECT_EQ(reopened.size(), 1u);

  // A pool whose servers are gone answers an error, never a success.
  CloudNodesPool nowhere;
  EXPECT_FALSE(nowhere.init("127.0.0.1:1", 300));
  NodeList none;
  EXPECT_NE(nowhere.get_neighbor_node_list(zk_.cluster_id(), none), 0);
}

}  // namespace
