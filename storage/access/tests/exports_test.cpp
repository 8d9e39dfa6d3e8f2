// The exports of libNodeAccess.so, called through the library itself: the
// one manager, a refused start, and the synchronous questions.
#include <gtest/gtest.h>

#include <cstring>

#include "storage/access/node_access_api.h"

namespace {

NodeRecord node(uint32_t word0, uint32_t number) {
  NodeRecord n;
  std::memcpy(n.node_id, &word0, 4);
  n.node_number = number;
  return n;
}

TEST(Exports, OneManagerAndARefusedStart) {
  IAsynNodeAccess* first = create_asyn_nodeaccess_agent();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(create_asyn_nodeaccess_agent(), first);
  BootstrapInfo no_time;
  EXPECT_FALSE(start_node_access(1, &no_time, 1000, nullptr, false));
  EXPECT_FALSE(start_node_access(1, nullptr, 1000, nullptr, false));
  stop_node_access();  // not started: nothing
  set_user_path(nullptr);  // refused, harmless
  set_user_space_stat(true);
  uint64_t used = 5, total = 5;
  EXPECT_FALSE(get_user_space_info("/sys/users/nobody", &used, &total));
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(total, 0u);
  destroy_asyn_nodeaccess_agent();
}

TEST(Exports, StoreDirAndStoreNodes) {
  char dir[300];
  get_store_dir("/x/y/z.data", dir, sizeof dir);
  EXPECT_EQ(std::strncmp(dir, "/cluster/*/", 11), 0);
  EXPECT_NE(std::strstr(dir, "//x/y"), nullptr);

  std::vector<NodeRecord> nodes = {node(0xF0000000, 3), node(0x10000000, 1), node(0x80000000, 2)};
  uint8_t id[16] = {};
  const int32_t first = compute_store_nodes("/x/y/z.data", id, &nodes);
  ASSERT_GE(first, 0);
  ASSERT_LT(first, 3);
  uint32_t word0;
  std::memcpy(&word0, id, 4);
  // The first node is the first at or above the file id, wrapping.
  const uint32_t expected = word0 < 0x10000000 ? 1 : word0 < 0x80000000 ? 2 : word0 < 0xF0000000 ? 3 : 1;
  EXPECT_EQ(nodes[0].node_number, expected);
  EXPECT_EQ(compute_store_nodes(nullptr, id, &nodes), -1);
}

}  // namespace
