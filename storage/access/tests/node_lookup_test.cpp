// The node lookup and its attribute query: how many candidates are asked,
// which answers make a node a holder of the file, and what the caller gets.
#include <gtest/gtest.h>

#include "storage/access/testing/manager_rig.h"
#include "storage/access/testing/recorders.h"

namespace {

using namespace access_test;

struct NodesRec : IGetFileNodesNT {
  Arrival a;
  int32_t error = 0;
  NodeList nodes;
  FileAttrRecord attr;
  uint64_t length = 0;
  void on_get_file_nodes(int32_t e, uint32_t, const char*, uint8_t, const FileAttrRecord& r, uint64_t l,
                         const NodeList& n, uint64_t) override {
    a.arrive([&] {
      error = e;
      nodes = n;
      attr = r;
      length = l;
    });
  }
};

LookupRequest request_for(const char* name, uint8_t copies, bool newest_only, bool missing_allowed = false) {
  LookupRequest r;
  r.cluster_id = 1;
  EXPECT_TRUE(get_store_path(name, r.store_path, r.file_id));
  r.copies = copies;
  r.newest_only = newest_only;
  r.missing_allowed = missing_allowed;
  return r;
}

TEST(NodeLookup, AsksAtMostTwiceTheCopyCount) {
  const struct {
    uint8_t copies;
    size_t asked;
  } rows[] = {{1, 2}, {2, 4}, {3, 5}, {128, 0}};  // 128: twice is 0 in 8 bits
  for (const auto& row : rows) {
    ManagerRig rig(5);
    NodesRec r;
    rig.manager->lookup_file_nodes(request_for("/l/a.data", row.copies, false), &r);
    ASSERT_TRUE(r.a.wait());
    EXPECT_EQ(rig.agent.calls_of("attr").size(), row.asked) << int(row.copies);
    if (row.asked == 0) {
      EXPECT_EQ(r.error, 320);
    }
  }
}

TEST(NodeLookup, AllAnswersModeKeepsCopiesWithin3sOfTheNewest) {
  const struct {
    const char* what;
    uint64_t older;
    size_t valid;
  } rows[] = {{"1000 ms apart", 9000, 2}, {"3000 ms apart", 7000, 2}, {"5000 ms apart", 5000, 1}};
  for (const auto& row : rows) {
    ManagerRig rig(2);
    rig.agent.on_attr = [&](uint16_t port, const std::string&) {
      return AttrReply{0, file_attr(port == 1 ? 10000 : row.older, 2, 77)};
    };
    NodesRec r;
    rig.manager->lookup_file_nodes(request_for("/l/b.data", 2, false), &r);
    ASSERT_TRUE(r.a.wait());
    EXPECT_EQ(r.error, 0) << row.what;
    EXPECT_EQ(r.nodes.size(), row.valid) << row.what;
    EXPECT_EQ(r.attr.update_time, 10000u) << row.what;
  }
}

// A copy older than the newest, long after the newest update, gets a
// repair notice naming the node with the current copy.
TEST(NodeLookup, StaleCopyGetsARepairNotice) {
  ManagerRig rig(2);
  rig.agent.on_attr = [](uint16_t port, const std::string&) {
    return AttrReply{0, file_attr(port == 1 ? 10000 : 5000, 2, 77)};
  };
  NodesRec r;
  rig.manager->lookup_file_nodes(request_for("/l/c.data", 2, false), &r);
  ASSERT_TRUE(r.a.wait());
  rig.agent.drain();
  const NodeRecord current = make_node(100, 1, 1), stale = make_node(200, 2, 2);
  EXPECT_EQ(rig.manager->repair_notices().queued(1, node_id_of(stale)), 1u);
  EXPECT_EQ(rig.manager->repair_notices().queued(1, node_id_of(current)), 0u);
}

TEST(NodeLookup, NewestOnlyModeAndFailures) {
  {
    // Newest-only: the nodes with the newest time, up to its copy count.
    ManagerRig rig(4);
    rig.agent.on_attr = [](uint16_t port, const std::string&) {
      return AttrReply{0, file_attr(port == 3 ? 100 : 900, 2, 5)};
    };
    NodesRec r;
    rig.manager->lookup_file_nodes(request_for("/l/c.data", 3, true), &r);
    ASSERT_TRUE(r.a.wait());
    EXPECT_EQ(r.error, 0);
    ASSERT_EQ(r.nodes.size(), 2u);
    for (const NodeRecord& n : r.nodes) EXPECT_NE(n.storage_address.port, 3);
  }
  {
    // Every node fails: the last error and no node.
    ManagerRig rig(3);
    rig.agent.on_attr = [](uint16_t, const std::string&) { return AttrReply{110, {}}; };
    NodesRec r;
    rig.manager->lookup_file_nodes(request_for("/l/d.data", 3, false), &r);
    ASSERT_TRUE(r.a.wait());
    EXPECT_EQ(r.error, 110);
    EXPECT_TRUE(r.nodes.empty());
  }
  {
    // A file being created: "no such file" counts, disk-full nodes do not.
    ManagerRig rig(3);
    NodeList nodes;
    for (uint32_t i = 1; i <= 3; ++i) nodes.push_back(make_node(100 * i, i, static_cast<uint16_t>(i)));
    nodes[1].disk_full = 1;
    rig.pool.set(nodes);
    rig.manager->refresh_nodes();
    NodesRec r;
    rig.manager->lookup_file_nodes(request_for("/l/e.data", 3, true, true), &r);
    ASSERT_TRUE(r.a.wait());
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.attr.update_time, 0u);
    EXPECT_EQ(r.nodes.size(), 2u);
  }
}

}  // namespace
