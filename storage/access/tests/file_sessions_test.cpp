// Creation and deletion on several nodes, against the scriptable agent:
// which nodes get which requests and what one answer the caller gets from
// the nodes' answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <cstring>

#include "storage/access/testing/manager_rig.h"
#include "storage/access/testing/recorders.h"

namespace {

using namespace access_test;

// Checks how one creation or deletion becomes requests to several nodes and how their answers
// become one result. The expected targets are worked out by sorting the rig's nodes around the
// file id and are compared with the ports the agent recorded. A lookup comes first: a plain
// creation ends there if the file exists or the lookup fails, while a creation with data goes on
// and writes over the file. The helpers wait for the caller's answer and then drain the agent, so
// the recorded calls are complete when a test counts them.
constexpr const char* kName = "/rec/stream.data";

// The ports of the rig's nodes in ring order from kName's file id.
std::vector<uint16_t> ring_ports(size_t node_count) {
  NodeList nodes;
  // Node i is built as (100 * i, i, i). These values must match the rig's own nodes, or the order
  // worked out here would not be the one the manager uses.
  for (uint32_t i = 1; i <= node_count; ++i) nodes.push_back(make_node(100 * i, i, static_cast<uint16_t>(i)));
  sort_ring(file_id_of(kName).value(), nodes);
  std::vector<uint16_t> ports;
  for (const NodeRecord& n : nodes) ports.push_back(n.storage_address.port);
  return ports;
}

std::vector<uint16_t> ports_of(const std::vector<FakeCall>& calls) {
  std::vector<uint16_t> ports;
  for (const FakeCall& c : calls) ports.push_back(c.port);
  // The order in which the targets are reached is not part of the contract, so ports are compared
  // sorted. A node asked twice would still show as a repeated port.
  std::sort(ports.begin(), ports.end());
  return ports;
}

std::vector<uint16_t> sorted(std::vector<uint16_t> ports) {
  std::sort(ports.begin(), ports.end());
  return ports;
}

uint32_t create(ManagerRig& rig, uint8_t copies, int32_t timeout = 20000) {
  CreateRec rec;
  // Unless a test sets on_attr, the agent answers 2 to the lookup, so the file counts as missing
  // and the creation goes ahead.
  rig.manager->asyn_create_file(kName, &rec, nullptr, 1, 0, copies, 0, timeout);
  EXPECT_TRUE(rec.a.wait());
  rig.agent.drain();
  return rec.error;
}

TEST(CreateFile, TwoCopiesOnFiveNodesAnswerAsOne) {
  const std::vector<uint16_t> ring = ring_ports(5);
  // One success outweighs an ordinary failure, so 0+5 gives 0. An existing file outweighs a
  // success, so 17+0 gives 17 in either order. When both targets fail, the caller gets one of
  // their errors.
  const struct {
    uint32_t first, second, expected;
  } rows[] = {{0, 0, 0}, {0, 5, 0}, {5, 0, 0}, {5, 5, 5}, {17, 0, 17}, {0, 17, 17}, {5, 28, 28}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.first << "+" << row.second);
    ManagerRig rig(5);
    // With two copies the targets are ring[0] and ring[1], so every port other than ring[0] stands
    // for the second one.
    rig.agent.on_create = [&](uint16_t port, const std::string&) { return port == ring[0] ? row.first : row.second; };
    const uint32_t error = create(rig, 2);
    // The last failure counts when none succeeded; both orders give the same
    // result here except for 5+28, where either target may be the last.
    if (row.first == 5 && row.second == 28) {
      EXPECT_TRUE(error == 5 || error == 28) << error;
    } else {
      EXPECT_EQ(error, row.expected);
    }
    const auto creates = rig.agent.calls_of("create");
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_EQ(ports_of(creates), sorted({ring[0], ring[1]}));
    for (const FakeCall& c : creates) {
      uint64_t update = 0;
      // The attribute starts with the eight-byte update time, which must be set; the byte after it
      // holds the copy count.
      std::memcpy(&update, c.inline_attr.data(), 8);
      EXPECT_NE(update, 0u);
      EXPECT_EQ(c.inline_attr.data()[8], 2);  // the copy count travels with the file
      EXPECT_EQ(c.path.rfind("/cluster/", 0), 0u) << c.path;
    }
  }
}

TEST(CreateFile, MissingDirectoryIsCreatedThenTheFileAgain) {
  ManagerRig rig(5);
  const std::vector<uint16_t> ring = ring_ports(5);
  std::atomic<int> asked{0};
  rig.agent.on_create = [&](uint16_t port, const std::string&) -> uint32_t {
    // The counter moves only when ring[0] is asked, so exactly its first create gets 307, whatever
    // the other target does in between.
    return port == ring[0] && asked++ == 0 ? 307 : 0;
  };
  EXPECT_EQ(create(rig, 2), 0u);
  const auto mkdirs = rig.agent.calls_of("mkdir");
  ASSERT_EQ(mkdirs.size(), 1u);
  EXPECT_EQ(mkdirs[0].port, ring[0]);
  const auto creates = rig.agent.calls_of("create");
  // One create for each of the two targets, plus the repeat on the node that lacked the directory.
  ASSERT_EQ(creates.size(), 3u);
  EXPECT_EQ(mkdirs[0].path, creates[0].path.substr(0, creates[0].path.rfind('/')));
  // The retry goes to the node that lacked the directory, after the mkdir.
  const auto all = rig.agent.calls();
  auto mk = std::find_if(all.begin(), all.end(), [](const FakeCall& c) { return c.op == "mkdir"; });
  // Starting at the mkdir skips the refused create, which was recorded before it.
  auto retry = std::find_if(mk, all.end(), [](const FakeCall& c) { return c.op == "create"; });
  ASSERT_NE(retry, all.end());
  EXPECT_EQ(retry->port, ring[0]);
}

TEST(CreateFile, MissingParentsAreMadeFirst) {
  ManagerRig rig(1);
  std::atomic<int> asked{0};
  rig.agent.on_create = [&](uint16_t, const std::string&) -> uint32_t { return asked++ == 0 ? 307 : 0; };
  std::mutex made_lock;
  // The empty string stands for the root, so "/cluster" is the one directory that can be made at
  // first.
  std::set<std::string> made{""};
  rig.agent.on_mkdir = [&](uint16_t, const std::string& dir) -> uint32_t {
    std::lock_guard hold(made_lock);
    // Takes the parent and drops repeated slashes at the cut. A store path has a double slash
    // after its two number folders, so the parent of "/cluster/1/2//rec" is "/cluster/1/2".
    size_t cut = dir.rfind('/');
    while (cut > 0 && dir[cut - 1] == '/') --cut;
    if (made.count(dir.substr(0, cut)) == 0) return 2;  // no parent
    made.insert(dir);
    return 0;
  };
  EXPECT_EQ(create(rig, 1), 0u);
  std::vector<std::string> order;
  for (const FakeCall& c : rig.agent.calls_of("mkdir")) order.push_back(c.path);
  const std::string dir = rig.agent.calls_of("create").at(0).path.substr(0, rig.agent.calls_of("create")[0].path.rfind('/'));
  // The directory is refused, then each parent up to "/cluster", which is
  // made; then the way back down to the directory.
  ASSERT_EQ(order.size() % 2, 1u) << testing::PrintToString(order);
  ASSERT_GE(order.size(), 5u);
  EXPECT_EQ(order.front(), dir);
  // The way up and the way down are equally long, which puts the top in the middle. Five calls
  // would be directory, parent, "/cluster", parent, directory, with "/cluster" at index 5 / 2 = 2.
  EXPECT_EQ(order[order.size() / 2], "/cluster");
  EXPECT_EQ(order.back(), dir);
  for (size_t i = order.size() / 2 + 1; i < order.size(); ++i) {
    // rfind with position 0 tests for a prefix: each path must begin with the one made just before
    // it.
    EXPECT_EQ(order[i].rfind(order[i - 1], 0), 0u) << order[i];  // each below the one before
  }
  EXPECT_EQ(rig.agent.calls_of("create").size(), 2u);
}

TEST(CreateFile, FailedDirectoryCountsAsThatTargetsFailure) {
  ManagerRig rig(2);
  rig.agent.on_create = [](uint16_t, const std::string&) -> uint32_t { return 307; };
  rig.agent.on_mkdir = [](uint16_t, const std::string&) -> uint32_t { return 13; };
  // The caller gets the error of the mkdir, 13, and not the 307 that led to it.
  EXPECT_EQ(create(rig, 2), 13u);
  // One create per target: without its directory, neither target is asked again.
  EXPECT_EQ(rig.agent.calls_of("create").size(), 2u);
}

TEST(CreateFile, ExistingFileIs17WithoutACreate) {
  ManagerRig rig(5);
  rig.agent.on_attr = [](uint16_t, const std::string&) { return AttrReply{0, file_attr(5000, 2, 10)}; };
  EXPECT_EQ(create(rig, 2), 17u);
  EXPECT_TRUE(rig.agent.calls_of("create").empty());
}

TEST(CreateFile, LookupFailuresEndTheCreate) {
  {
    ManagerRig rig(3, false);  // no agent
    EXPECT_EQ(create(rig, 2), 314u);
  }
  {
    ManagerRig rig(3);
    // The lookup spends the whole time-out.
    rig.agent.on_attr = [&rig](uint16_t, const std::string&) {
      // Each node's answer costs 60 ms on the manual clock, so two answers (120 ms) already exceed
      // the 100 ms time-out. The creation then ends with 110 before it reaches a target.
      rig.clock.advance(60);
      return AttrReply{2, {}};
    };
    EXPECT_EQ(create(rig, 2, 100), 110u);
    EXPECT_TRUE(rig.agent.calls_of("create").empty());
  }
}

TEST(CreateWriteFile, CarriesDataAndArgumentAndOverwrites) {
  ManagerRig rig(3);
  // An existing file is written over.
  rig.agent.on_attr = [](uint16_t, const std::string&) { return AttrReply{0, file_attr(5000, 2, 10)}; };
  const std::string data(300, 'd');
  int argument = 0;
  CreateWriteRec rec;
  rig.manager->asyn_create_write_file(kName, 300, 1, 2, &argument, data.data(), 300, &rec, 9, 20000);
  ASSERT_TRUE(rec.a.wait());
  rig.agent.drain();
  EXPECT_EQ(rec.error, 0u);
  EXPECT_EQ(rec.written, 300u);
  EXPECT_EQ(rec.argument, &argument);
  const auto creates = rig.agent.calls_of("create_write");
  // Two copies make two requests, and each carries the full 300 bytes.
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].length, 300u);

  // An agent without creation with data refuses every target.
  rig.agent.on_create = [](uint16_t, const std::string&) -> uint32_t { return 95; };
  CreateWriteRec refused;
  rig.manager->asyn_create_write_file(kName, 300, 1, 2, nullptr, data.data(), 300, &refused, 9, 20000);
  ASSERT_TRUE(refused.a.wait());
  EXPECT_EQ(refused.error, 95u);
  EXPECT_EQ(refused.written, 0u);
  rig.agent.drain();
}

// Deletion: the file exists on every node the lookup asks.
class DeleteTest : public ::testing::Test {
 protected:
  explicit DeleteTest(size_t nodes = 10) : rig_(nodes) {
    // The answer never changes, so the file still seems to exist after a deletion and one test can
    // delete it several times.
    rig_.agent.on_attr = [](uint16_t, const std::string&) { return AttrReply{0, file_attr(5000, 3, 777)}; };
  }
  uint32_t remove() {
    DeleteRec rec;
    rig_.manager->asyn_delete_file("user", kName, &rec, 1, 5, 20000);
    EXPECT_TRUE(rec.a.wait());
    EXPECT_EQ(rec.context, 5u);
    rig_.agent.drain();
    return rec.error;
  }
  ManagerRig rig_;
};

TEST_F(DeleteTest, TenCandidatesGetSixDeletesFromTheFileId) {
  rig_.manager->refresh_nodes();
  const std::vector<uint16_t> ring = ring_ports(10);
  EXPECT_EQ(remove(), 0u);
  const auto deletes = rig_.agent.calls_of("delete");
  ASSERT_EQ(deletes.size(), 6u);
  // The deletes go beyond the three copies the file is said to have: the first six nodes of the
  // ring get one each and the other four get none.
  EXPECT_EQ(ports_of(deletes), sorted(std::vector<uint16_t>(ring.begin(), ring.begin() + 6)));
  for (const FakeCall& c : deletes) EXPECT_EQ(c.mode, 1);
  // The first three nodes of the ring (the file's copy count) get a
  // delete notice.
  NodeList nodes;
  ASSERT_EQ(rig_.manager->get_neighbor_node_list(nodes, true), 0);
  for (const NodeRecord& n : nodes) {
    // The position in the ring decides the expected count: places 0 to 2 have one notice queued,
    // and from place 3 on there is none, although places 3 to 5 were sent a delete too.
    const size_t at = std::find(ring.begin(), ring.end(), n.storage_address.port) - ring.begin();
    EXPECT_EQ(rig_.manager->delete_notices().queued(rig_.manager->cluster_id(), node_id_of(n)), at < 3 ? 1u : 0u)
        << n.storage_address.port;
  }
}

TEST_F(DeleteTest, AnswersOfTheNodesMakeOneResult) {
  rig_.manager->refresh_nodes();
  const std::vector<uint16_t> ring = ring_ports(10);
  // A missing file on some nodes is no failure: one deleted copy is enough for 0, and 2 is
  // returned only when no node had it. A real error on one node outweighs the successes of the
  // others. In the 307 row, any six of the ports 1 to 10 include both odd and even ones, so both
  // answers occur.
  const struct {
    const char* what;
    std::function<uint32_t(uint16_t)> answer;
    uint32_t expected;
  } rows[] = {
      {"no node has it", [](uint16_t) -> uint32_t { return 2; }, 2},
      {"307 counts as missing", [](uint16_t p) -> uint32_t { return p % 2 ? 307 : 2; }, 2},
      {"one copy deleted", [&](uint16_t p) -> uint32_t { return p == ring[3] ? 0 : 2; }, 0},
      {"one failure", [&](uint16_t p) -> uint32_t { return p == ring[1] ? 5 : 0; }, 5},
  };
  for (const auto& row : rows) {
    // The script refers to the current row. remove() drains the agent before the next row begins,
    // so no request is answered from the wrong row.
    rig_.agent.on_delete = [&](uint16_t port, const std::string&) { return row.answer(port); };
    EXPECT_EQ(remove(), row.expected) << row.what;
  }
}

TEST_F(DeleteTest, CachedHandleIsClosedFirst) {
  rig_.manager->refresh_nodes();
  std::string store;
  Id128 id;
  EXPECT_TRUE(get_store_path(kName, store, id));
  const uint16_t port = ring_ports(10)[0];  // a node the lookup reports
  // The start stamp and node id are part of the handle's key, so the node is rebuilt with the
  // rig's own values. With others, the deletion would not find this handle.
  const NodeRecord node = make_node(100u * port, port, port);
  HandleRec handle;
  rig_.manager->items().asyn_get_file_handle(store, node.start_stamp, id, node_id_of(node), &node.storage_address,
                                             &handle);
  ASSERT_TRUE(handle.a.wait());
  rig_.agent.drain();
  ASSERT_EQ(rig_.manager->items().handle_count(), 1u);
  rig_.agent.on_close = [](uint16_t, uint64_t) -> uint32_t { return 5; };  // a failed close does not stop it
  EXPECT_EQ(remove(), 0u);
  const auto all = rig_.agent.calls();
  auto close = std::find_if(all.begin(), all.end(), [](const FakeCall& c) { return c.op == "close"; });
  auto first_delete = std::find_if(all.begin(), all.end(), [](const FakeCall& c) { return c.op == "delete"; });
  ASSERT_NE(close, all.end());
  EXPECT_EQ(close->port, port);
  // The close has to come before the first delete of any node, not just before the one sent to the
  // same node.
  EXPECT_LT(close - all.begin(), first_delete - all.begin());
  // The entry leaves the cache even though the node answered the close with 5.
  EXPECT_EQ(rig_.manager->items().handle_count(), 0u);
}

TEST(DeleteFile, NameLimitsAndMissingAgent) {
  {
    ManagerRig rig(3, false);
    DeleteRec rec;
    rig.manager->asyn_delete_file(nullptr, kName, &rec, 0, 0, 20000);
    ASSERT_TRUE(rec.a.wait());
    EXPECT_EQ(rec.error, 314u);
  }
  ManagerRig rig(3);
  DeleteRec zero_timeout;
  rig.manager->asyn_delete_file(nullptr, kName, &zero_timeout, 0, 0, 0);
  // A time-out of 0 is refused inside the call, so the answer is there without waiting.
  EXPECT_EQ(zero_timeout.a.calls(), 1);
  EXPECT_EQ(zero_timeout.error, 22u);
}

}  // namespace
