// Where reads look for a file: ring order, regions, the first access order,
// the overload rules and the node cache's candidates.
#include <gtest/gtest.h>

#include <cstring>

#include "storage/access/core/placement.h"
#include "storage/access/testing/zk_nodes.h"

namespace {

using access_test::make_node;

// Checks the order in which nodes are tried for a file and how that order reacts to load and to
// changed node lists. Small node lists go through the placement functions and are compared by node
// number: first the ring and its regions, then the first access order, the overload moves and the
// merge of a known list with a new answer. The NodeTable tests come last and call refresh()
// several times on one table, because its overload counts and cached nodes live on between
// refreshes.
Id128 id_w0(uint32_t w0) {
  Id128 id;
  id.set_word(0, w0);
  return id;
}

std::vector<uint32_t> numbers(const NodeList& nodes) {
  std::vector<uint32_t> out;
  for (const NodeRecord& n : nodes) out.push_back(n.node_number);
  return out;
}

// Nodes A=1, B=2, C=3 with ids 100, 200, 300 (word 0), given unsorted.
NodeList abc() { return {make_node(300, 3, 3), make_node(100, 1, 1), make_node(200, 2, 2)}; }

// The nodes sort to 100, 200, 300. File 250 starts at the first id not below it, 300, then wraps
// to 100 and 200, which gives 3, 1, 2.
TEST(Ring, StartsAtTheFirstNodeAtOrAboveTheFileAndWraps) {
  const struct {
    uint32_t file;
    std::vector<uint32_t> order;
  } rows[] = {
      {250, {3, 1, 2}},  // between B and C
      {400, {1, 2, 3}},  // above C: wraps to the smallest
      {200, {2, 3, 1}},  // equal to B: B comes first
      {50, {1, 2, 3}},
  };
  for (const auto& row : rows) {
    NodeList nodes = abc();
    sort_ring(id_w0(row.file), nodes);
    EXPECT_EQ(numbers(nodes), row.order) << row.file;
  }
  NodeList none;
  EXPECT_EQ(sort_ring(id_w0(5), none), 0);
}

// Region 0 runs from above 100 up to 200, region 1 from above 200 up to 300. Region 2 takes the
// rest, above 300 and up to 100, so both 301 and 50 fall in it.
TEST(Regions, EndBelongsToTheRegionAndTheLastWraps) {
  const auto regions = build_regions(abc());
  ASSERT_EQ(regions.size(), 3u);
  const struct {
    uint32_t id;
    uint8_t region;
  } rows[] = {{200, 0}, {201, 1}, {300, 1}, {301, 2}, {100, 2}, {50, 2}, {150, 0}};
  for (const auto& row : rows) EXPECT_EQ(region_index_of(regions, id_w0(row.id)), row.region) << row.id;

  // One node: a single wrapping region holds every id.
  const auto one = build_regions({make_node(100, 1, 1)});
  ASSERT_EQ(one.size(), 1u);
  for (uint32_t id : {0u, 99u, 100u, 101u, 0xFFFFFFFFu}) EXPECT_EQ(region_index_of(one, id_w0(id)), 0) << id;
  // Without regions the index is 0, the same as for the first region, so the caller cannot tell
  // the two apart.
  EXPECT_EQ(region_index_of({}, id_w0(7)), 0);
}

// 7 mod 3 is 1, so both orders start at the second node. Odd region 1 goes forward through the
// first three (2, 3, 1), even region 0 goes backward (2, 1, 3). Node 4 lies beyond the copy count
// and keeps its place.
TEST(FirstOrder, RegionParityAndFileByteRotate) {
  // A, B, C, D with copy count 3 and file id byte 3 = 7 (rotate by 1).
  Id128 file;
  file.bytes[3] = 7;
  const NodeList abcd = {make_node(1, 1, 1), make_node(2, 2, 2), make_node(3, 3, 3), make_node(4, 4, 4)};
  NodeList odd = abcd;
  order_nodes(file, 1, odd, 3);
  EXPECT_EQ(numbers(odd), (std::vector<uint32_t>{2, 3, 1, 4}));
  NodeList even = abcd;
  order_nodes(file, 0, even, 3);
  EXPECT_EQ(numbers(even), (std::vector<uint32_t>{2, 1, 3, 4}));
  // A copy count of 0 never divides: ordered as for 3.
  NodeList zero = abcd;
  order_nodes(file, 1, zero, 0);
  EXPECT_EQ(numbers(zero), numbers(odd));
  // A copy count larger than the list must not reach past its end.
  NodeList short_list = {make_node(1, 1, 1)};
  order_nodes(file, 0, short_list, 3);
  EXPECT_EQ(numbers(short_list), (std::vector<uint32_t>{1}));
}

// The number also serves as word 0 of the id and as the port, so nodes with different numbers are
// different nodes.
NodeRecord with_rates(uint32_t number, uint8_t disk, uint8_t cpu = 0) {
  NodeRecord n = make_node(number, number, static_cast<uint16_t>(number));
  n.disk_io_used_rate = disk;
  n.cpu_used_rate = cpu;
  return n;
}

// d is the first node's disk rate minus the free node's, as in 95 - 40 = 55. Byte 3 of the file id
// decides which files move: at level 5 byte 5 moves and byte 6 stays, at level 3 the limit lies
// between 3 and 4. A move puts node 2 in front of node 1.
TEST(Overload, BusyFirstNodeMovesForAShareOfFiles) {
  const struct {
    const char* what;
    uint8_t first_disk, free_disk, byte3;
    bool moved;
  } rows[] = {
      {"d 55, level 5, byte 5", 95, 40, 5, true},
      {"d 55, level 5, byte 6", 95, 40, 6, false},
      {"d 7: too close", 85, 78, 0, false},
      {"d 30 < 50: level 3, byte 3", 90, 60, 3, true},
      {"d 30 < 50: level 3, byte 4", 90, 60, 4, false},
      {"e < 10: level 1", 95, 75, 1, true},
  };
  for (const auto& row : rows) {
    NodeList nodes = {with_rates(1, row.first_disk), with_rates(2, row.free_disk), with_rates(3, 90)};
    Id128 file;
    file.bytes[3] = row.byte3;
    const bool changed = adjust_overloaded_first(file, nodes);
    EXPECT_EQ(changed, row.moved) << row.what;
    EXPECT_EQ(numbers(nodes), row.moved ? (std::vector<uint32_t>{2, 1, 3}) : (std::vector<uint32_t>{1, 2, 3}))
        << row.what;
  }
  NodeList all_busy = {with_rates(1, 95), with_rates(2, 90)};
  EXPECT_FALSE(adjust_overloaded_first(Id128{}, all_busy));
}

// Either rate is enough: node 1 goes back for its disk at 90, node 3 for its CPU at 75 with an
// idle disk.
TEST(Overload, MoveToEndKeepsEachGroupsOrder) {
  NodeList nodes = {with_rates(1, 90), with_rates(2, 10), with_rates(3, 0, 75), with_rates(4, 20)};
  move_overloaded_to_end(nodes);
  EXPECT_EQ(numbers(nodes), (std::vector<uint32_t>{2, 4, 1, 3}));
}

// Both lists are changed. Node 2 is matched by id and takes its new port and stamp, node 3 is
// missing from the answer and is dropped and named in detail, and node 4 stays in answered because
// item does not know it.
TEST(Merge, KeepsOrderRemovesGoneNodesAndLeavesNewOnes) {
  NodeList item = {make_node(1, 1, 1), make_node(2, 2, 2), make_node(3, 3, 3)};
  NodeRecord moved = make_node(2, 2, 22);
  moved.start_stamp = 99;
  NodeList answered = {make_node(4, 4, 4), moved, make_node(1, 1, 1)};
  std::string detail;
  EXPECT_TRUE(merge_nodes(Id128{}, 0, 3, item, answered, detail));
  EXPECT_EQ(numbers(item), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(item[1].storage_address.port, 22);
  EXPECT_EQ(item[1].start_stamp, 99u);
  EXPECT_EQ(numbers(answered), (std::vector<uint32_t>{4}));
  EXPECT_EQ(detail, node_tag(make_node(3, 3, 3)));
}

// Node 1 was known at 10 and comes back at 95. Matched nodes then stay in the answer and item is
// emptied, so the caller can order all of them anew.
TEST(Merge, OverloadedFirstNodeReordersTheWholeAnswer) {
  NodeList item = {with_rates(1, 10), with_rates(2, 10)};
  NodeList answered = {with_rates(1, 95), with_rates(2, 10)};
  std::string detail;
  merge_nodes(Id128{}, 1, 2, item, answered, detail);
  EXPECT_TRUE(item.empty());
  EXPECT_EQ(answered.size(), 2u);
}

TEST(NodeTable, OverloadedNodeLeftOutForThreeRefreshes) {
  NodeTable table;
  const NodeList records = {with_rates(1, 95), with_rates(2, 10)};
  for (int refresh = 1; refresh <= 4; ++refresh) {
    table.refresh(&records);
    const NodeList c = table.candidates();
    if (refresh <= 3) {
      EXPECT_EQ(numbers(c), (std::vector<uint32_t>{2})) << refresh;
    } else {
      // Node 1 still reports 95 here: the fourth refresh in a row lets it back in without any drop
      // in load.
      EXPECT_EQ(numbers(c), (std::vector<uint32_t>{1, 2})) << refresh;
    }
  }
  // Back to normal: count 0 at once.
  const NodeList calm = {with_rates(1, 10), with_rates(2, 10)};
  table.refresh(&calm);
  EXPECT_EQ(table.overload_count(node_id_of(calm[0])), 0);
  // A node gone from ZooKeeper leaves the cache.
  const NodeList one = {with_rates(2, 10)};
  table.refresh(&one);
  // -1 means the table does not hold the node, unlike 0 for a known node that is not overloaded.
  EXPECT_EQ(table.overload_count(node_id_of(calm[0])), -1);
}

// Leaving out each overloaded node would leave no candidate at all, so both are kept.
TEST(NodeTable, AllOverloadedMeansAllAreCandidates) {
  NodeTable table;
  const NodeList records = {with_rates(1, 95), with_rates(2, 0, 99)};
  table.refresh(&records);
  EXPECT_EQ(numbers(table.candidates()), (std::vector<uint32_t>{1, 2}));
}

TEST(NodeTable, FailedRefreshEmptiesRegionsButKeepsTheCache) {
  NodeTable table;
  const NodeList records = abc();
  table.refresh(&records);
  EXPECT_EQ(table.region_index(id_w0(250)), 1);
  // Null stands for a failed refresh. A shorter list would remove nodes from the cache; null
  // removes none, but id 250 loses its region 1 and gets 0.
  table.refresh(nullptr);
  EXPECT_EQ(table.region_index(id_w0(250)), 0);
  EXPECT_EQ(table.candidates().size(), 3u);
}

}  // namespace
