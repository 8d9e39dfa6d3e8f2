// The manager's slots: handles and their kinds, the argument checks (and on
// which thread a refusal answers), the queries over the file's nodes, the
// cluster's space, start and stop.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>

#include "storage/access/node_access_api.h"
#include "storage/access/testing/failing_digest.h"
#include "storage/access/testing/manager_rig.h"
#include "storage/access/testing/recorders.h"
#include "storage/common/sa_error.h"

namespace {

using namespace access_test;

// Has no leading slash and is one character too long for open, exist and create, while delete
// still takes it. Together with k259 it pins the limit from both sides.
const std::string k260(260, 'p');
// The slash plus 258 letters makes 259 characters, the longest path the create test expects to be
// accepted.
const std::string k259 = "/" + std::string(258, 'p');

// The checks read the records straight after the calls, without a wait. That works because a
// read-only open (mode 4) completes inside the call, on the caller's own thread, which the last
// check on the first record confirms.
TEST(ManagerHandles, ReadOnlyOpenGivesKind12FromSequence1) {
  ManagerRig rig;
  ASSERT_TRUE(rig.started);
  OpenRec first, second;
  rig.manager->asyn_open_file(nullptr, "/a/b.data", 4, &first, 3, 0, 20000);
  rig.manager->asyn_open_file(nullptr, "/a/c.data", 4, &second, 3, 0, 20000);
  EXPECT_EQ(first.error, 0u);
  // The sequence number sits in the low bits on top of the kind's base, so the first open of a new
  // manager gives base + 1 and the second base + 2.
  EXPECT_EQ(first.handle, kReadHandleBase + 1);
  EXPECT_EQ(handle_kind(first.handle), 12u);
  EXPECT_EQ(first.block_size, 0u);
  EXPECT_EQ(second.handle, kReadHandleBase + 2);
  EXPECT_EQ(first.a.thread(), std::this_thread::get_id());

  // Close: a read handle once (then 9), any handle of another kind 0.
  CloseRec c1, c2, c3;
  rig.manager->asyn_close_file(first.handle, &c1, 0);
  rig.manager->asyn_close_file(first.handle, &c2, 0);
  rig.manager->asyn_close_file(0x1234, &c3, 0);
  EXPECT_EQ(c1.error, 0u);
  EXPECT_EQ(c2.error, 9u);
  EXPECT_EQ(c3.error, 0u);
  ReadRec closed;
  // The arguments are valid here, so the refusal comes from the handle no longer being open: 9,
  // not 22. The caller's context value 7 must come back even with an error, since callers use it
  // to match an answer to its request.
  rig.manager->asyn_read_file(first.handle, 0, 10, &closed, false, 0, 0, false, 7, 20000);
  EXPECT_EQ(closed.error, 9u);
  EXPECT_EQ(closed.context, 7u);
  rig.agent.drain();
}

// Here the caller supplies the handle and the result is the return value, with no completion
// record. The kind coded in the handle decides: a write handle is refused with 22, while a
// read-write one is accepted, even a second time with another path.
TEST(ManagerHandles, ReaderUnderAGivenHandleOnlyForReadableKinds) {
  ManagerRig rig;
  uint64_t write_only = kWriteHandleBase + 5;
  EXPECT_EQ(rig.manager->open_file_reader("/a/b.data", write_only), 22);
  uint64_t read_write = 0x3800000000000001ull;
  EXPECT_EQ(rig.manager->open_file_reader("/a/b.data", read_write), 0);
  EXPECT_EQ(rig.manager->open_file_reader("/a/c.data", read_write), 0);  // replaces the first
  uint64_t fresh = 0;
  // The slash plus 255 letters is 256 characters. That is refused here although asyn_create_file
  // takes 259, so this entry point has a tighter limit of its own.
  EXPECT_EQ(rig.manager->open_file_reader(("/" + std::string(255, 'n')).c_str(), fresh), 22);
  rig.agent.drain();
}

// Each row spoils one argument. The record is a local of the lambda and calls() is read without
// waiting, so an answer that came later from a worker would be reported as 999 and fail the row.
// The read rows use a handle that was not opened on this rig and still expect 22, not 9, so the
// argument checks must run before the handle is looked up.
TEST(ManagerChecks, RefusalsAnswer22OnTheCallersThread) {
  ManagerRig rig;
  const struct {
    const char* what;
    std::function<uint32_t(Manager&)> call;  // returns the error, or 999 when no call came
  } rows[] = {
      {"open: empty path", [](Manager& m) { OpenRec r; m.asyn_open_file(nullptr, "", 4, &r, 3, 0, 1); return r.a.calls() ? r.error : 999; }},
      {"open: 260 characters", [](Manager& m) { OpenRec r; m.asyn_open_file(nullptr, k260.c_str(), 4, &r, 3, 0, 1); return r.a.calls() ? r.error : 999; }},
      {"open: copy count 0", [](Manager& m) { OpenRec r; m.asyn_open_file(nullptr, "/a", 4, &r, 0, 0, 1); return r.a.calls() ? r.error : 999; }},
      {"open: time-out 0", [](Manager& m) { OpenRec r; m.asyn_open_file(nullptr, "/a", 4, &r, 3, 0, 0); return r.a.calls() ? r.error : 999; }},
      {"create-open: mode 4", [](Manager& m) { OpenRec r; m.asyn_create_open_file(nullptr, "/a", 4, &r, 0, 0, 3, 0, 1); return r.a.calls() ? r.error : 999; }},
      {"read: length 0", [](Manager& m) { ReadRec r; m.asyn_read_file(kReadHandleBase + 1, 0, 0, &r, false, 0, 0, false, 0, 1); return r.a.calls() ? r.error : 999; }},
      {"read: handle 0", [](Manager& m) { ReadRec r; m.asyn_read_file(0, 0, 10, &r, false, 0, 0, false, 0, 1); return r.a.calls() ? r.error : 999; }},
      {"read: time-out 0", [](Manager& m) { ReadRec r; m.asyn_read_file(kReadHandleBase + 1, 0, 10, &r, false, 0, 0, false, 0, 0); return r.a.calls() ? r.error : 999; }},
      {"length: no path", [](Manager& m) { LenRec r; m.asyn_get_file_len(nullptr, &r, 0, 1); return r.a.calls() ? r.error : 999; }},
      {"exist: 260 characters", [](Manager& m) { ExistRec r; m.asyn_file_exist(k260.c_str(), &r, 0, 1); return r.a.calls() ? r.error : 999; }},
      {"attributes: time-out 0", [](Manager& m) { AttrRec r; m.asyn_get_file_attr("/a", &r, 0, 0); return r.a.calls() ? r.error : 999; }},
      {"blocks: empty path", [](Manager& m) { BlocksRec r; m.asyn_query_block_valid_info("", 0, &r, 0, 1); return r.a.calls() ? r.error : 999; }},
  };
  for (const auto& row : rows) EXPECT_EQ(row.call(*rig.manager), 22u) << row.what;
}

// The limit for delete is one character higher: 260 pass and 261 are refused. The refusal is there
// as soon as the call returns, whereas the accepted delete has to be waited for.
TEST(ManagerChecks, DeleteTakes260CharactersOpenDoesNot) {
  ManagerRig rig;
  DeleteRec accepted, refused;
  rig.manager->asyn_delete_file(nullptr, k260.c_str(), &accepted, 0, 0, 1);
  rig.manager->asyn_delete_file(nullptr, (k260 + "x").c_str(), &refused, 0, 0, 1);
  ASSERT_TRUE(refused.a.calls() == 1);
  EXPECT_EQ(refused.error, 22u);
  ASSERT_TRUE(accepted.a.wait());
  EXPECT_EQ(accepted.error, 2u);  // past the checks: no node has it
}

// Unlike the other refusals, this one is delivered from another thread, so the record must stay
// alive after the call returns, and error may be read only once wait() has succeeded.
TEST(ManagerChecks, RefusedCreateAnswersLaterOnAWorker) {
  ManagerRig rig;
  CreateRec refused, accepted;
  rig.manager->asyn_create_file(k260.c_str(), &refused, nullptr, 0, 0, 3, 0, 1000);
  rig.manager->asyn_create_file(k259.c_str(), &accepted, nullptr, 0, 0, 3, 0, 1000);
  ASSERT_TRUE(refused.a.wait());
  ASSERT_TRUE(accepted.a.wait());
  EXPECT_EQ(refused.error, 22u);
  EXPECT_NE(refused.a.thread(), std::this_thread::get_id());
  EXPECT_EQ(accepted.error, 0u);
}

// A name whose digest fails has no file id: every request that needs one
// fails with sa_err::kFailure, and none of it reaches a node (file id 0
// would be another file's place on the ring and on disk).
TEST(ManagerFileId, DigestFailureFailsEveryRequestAndSendsNothing) {
  ManagerRig rig;
  ASSERT_TRUE(rig.started);
  // Made after the rig has started, so the start itself does not depend on a failing digest.
  FailingDigest failing;
  // The counter is static and may already hold calls from elsewhere, so the test compares against
  // this value instead of expecting a fixed number.
  const int asked_before = FailingDigest::asked();
  const char* path = "/r/no-id.data";
  // Keeps a missing completion apart from a real error. The open rows also return it when a handle
  // other than 0 comes back, and the exists row when the file is reported as present, so a failure
  // with a usable-looking result fails the row too.
  constexpr uint32_t kNoCall = 999;
  const struct {
    const char* what;
    std::function<uint32_t(Manager&)> call;  // the error, or kNoCall when no completion came
  } rows[] = {
      {"create", [&](Manager& m) { CreateRec r; m.asyn_create_file(path, &r, nullptr, 0, 0, 3, 0, 20000); return r.a.wait() ? r.error : kNoCall; }},
      {"create with data", [&](Manager& m) { CreateWriteRec r; m.asyn_create_write_file(path, 1, 0, 3, nullptr, "x", 1, &r, 0, 20000); return r.a.wait() ? r.error : kNoCall; }},
      {"create-open for writing", [&](Manager& m) { OpenRec r; m.asyn_create_open_file(nullptr, path, 2, &r, 0, 0, 3, 0, 20000); return r.a.wait() && r.handle == 0 ? r.error : kNoCall; }},
      {"open for reading", [&](Manager& m) { OpenRec r; m.asyn_open_file(nullptr, path, 4, &r, 3, 0, 20000); return r.a.wait() && r.handle == 0 ? r.error : kNoCall; }},
      {"open for writing", [&](Manager& m) { OpenRec r; m.asyn_open_file(nullptr, path, 2, &r, 3, 0, 20000); return r.a.wait() && r.handle == 0 ? r.error : kNoCall; }},
      {"open for reading and writing", [&](Manager& m) { OpenRec r; m.asyn_open_file(nullptr, path, 6, &r, 3, 0, 20000); return r.a.wait() && r.handle == 0 ? r.error : kNoCall; }},
      {"delete", [&](Manager& m) { DeleteRec r; m.asyn_delete_file(nullptr, path, &r, 0, 0, 20000); return r.a.wait() ? r.error : kNoCall; }},
      {"exists", [&](Manager& m) { ExistRec r; m.asyn_file_exist(path, &r, 0, 20000); return r.a.wait() && !r.exists ? r.error : kNoCall; }},
      {"length", [&](Manager& m) { LenRec r; m.asyn_get_file_len(path, &r, 0, 20000); return r.a.wait() ? r.error : kNoCall; }},
      {"attributes", [&](Manager& m) { AttrRec r; m.asyn_get_file_attr(path, &r, 0, 20000); return r.a.wait() ? r.error : kNoCall; }},
      {"block validity", [&](Manager& m) { BlocksRec r; m.asyn_query_block_valid_info(path, 0, &r, 0, 20000); return r.a.wait() ? r.error : kNoCall; }},
      {"end of file", [&](Manager& m) { SetEndRec r; m.asyn_set_end_of_file(nullptr, path, 10, &r, 0, 20000); return r.a.wait() ? r.error : kNoCall; }},
  };
  for (const auto& row : rows) EXPECT_EQ(row.call(*rig.manager), sa_err::kFailure) << row.what;

  // The two exports that compute an id: nothing ordered, no directory.
  NodeList nodes = {make_node(300, 3, 3), make_node(100, 1, 1)};
  // Filled with 0xAB so that an untouched buffer can be told from one that was cleared to file id
  // 0.
  uint8_t id[16];
  std::memset(id, 0xAB, sizeof id);
  EXPECT_EQ(compute_store_nodes(path, id, &nodes), -1);
  // The list went in with node 3 in front of node 1, and a failed call must leave that order as it
  // was.
  EXPECT_EQ(nodes.front().node_number, 3u);
  EXPECT_EQ(id[0], 0xAB);
  char dir[300];
  // The filler makes sure the terminator found at dir[0] was written by the call: on failure the
  // caller gets an empty string, not leftover bytes.
  std::memset(dir, '#', sizeof dir);
  get_store_dir(path, dir, sizeof dir);
  EXPECT_EQ(dir[0], '\0');

  // Shows that the failing digest was really reached. Without this the rows could pass for some
  // other error.
  EXPECT_GT(FailingDigest::asked(), asked_before);
  rig.agent.drain();
  EXPECT_TRUE(rig.agent.calls().empty());
  // A failed request must not leave an entry behind in the file item table.
  EXPECT_EQ(rig.manager->items().item_count(), 0u);
}

// All nodes give the same reply for a given path, so the results depend on the name asked for and
// not on which node answers. The numbers in the record are distinct to show which field of the
// answer each one ends up in.
TEST(ManagerQueries, LengthExistenceAndAttributes) {
  ManagerRig rig;
  FileAttr attr = file_attr(5000, 2, 1234, 1);
  uint64_t kept = 0x1111;
  std::memcpy(reinterpret_cast<uint8_t*>(&attr) + 24, &kept, 8);  // kept word 2 -> attr_a
  rig.agent.on_attr = [&](uint16_t port, const std::string& path) {
    if (path.find("missing") != std::string::npos) return AttrReply{2, {}};
    // The node reports success but an update time of 0, which the lookup treats as no file: the
    // caller gets error 2, as for a missing one.
    if (path.find("no-time") != std::string::npos) return AttrReply{0, file_attr(0, 2, 5)};
    return AttrReply{0, attr};
  };
  LenRec len;
  rig.manager->asyn_get_file_len("/r/a.data", &len, 0, 20000);
  ASSERT_TRUE(len.a.wait());
  EXPECT_EQ(len.error, 0u);
  EXPECT_EQ(len.length, 1234u);
  // The completion runs on another thread, so the fields of the record may be read only after
  // wait().
  EXPECT_NE(len.a.thread(), std::this_thread::get_id());

  ExistRec there, missing;
  rig.manager->asyn_file_exist("/r/a.data", &there, 0, 20000);
  rig.manager->asyn_file_exist("/r/missing.data", &missing, 0, 20000);
  ASSERT_TRUE(there.a.wait());
  ASSERT_TRUE(missing.a.wait());
  EXPECT_TRUE(there.exists);
  EXPECT_EQ(missing.error, 2u);  // never 0 with exists false
  EXPECT_FALSE(missing.exists);

  LenRec no_time;
  rig.manager->asyn_get_file_len("/r/no-time.data", &no_time, 0, 20000);
  ASSERT_TRUE(no_time.a.wait());
  EXPECT_EQ(no_time.error, 2u);

  AttrRec a;
  rig.manager->asyn_get_file_attr("/r/a.data", &a, 0, 20000);
  ASSERT_TRUE(a.a.wait());
  EXPECT_EQ(a.error, 0u);
  EXPECT_EQ(a.attr.file_len, 1234u);
  EXPECT_EQ(a.attr.attr_b, 5000u);
  EXPECT_EQ(a.attr.attr_a, 0x1111u);
  EXPECT_EQ(a.attr.attr_e, 2);
  EXPECT_EQ(a.attr.attr_f, 1);
  ASSERT_EQ(a.attr.nodes.size(), 2u);  // newest-only: up to the copy count
  // The expected text uses the node number as the port, which holds because the rig gives its
  // nodes equal numbers and ports.
  EXPECT_STREQ(a.attr.nodes[0].address, ("127.0.0.1:" + std::to_string(a.attr.nodes[0].node_number)).c_str());
  // The reply handler holds attr by reference, and attr is destroyed before rig, so the agent is
  // drained while attr still exists.
  rig.agent.drain();
}

// Error 2 or 307 from one node moves the query on to the next, while 22 ends it at once. If all
// nodes fail, 307 is turned into 2 for the caller, but 5 is passed on unchanged.
TEST(ManagerQueries, BlockValidityAsksNodeAfterNode) {
  const struct {
    const char* what;
    std::vector<BlockReply> answers;  // in the order nodes are asked
    uint32_t error;
    uint8_t bits;
  } rows[] = {
      {"2 then 0x0F", {{2, 0}, {0, 0x0F}}, 0, 0x0F},
      {"307 everywhere", {{307, 0}, {307, 0}, {307, 0}}, 2, 0},
      {"22 stops", {{22, 0}, {0, 1}}, 22, 0},
      {"5 everywhere", {{5, 0}, {5, 0}, {5, 0}}, 5, 0},
  };
  for (const auto& row : rows) {
    ManagerRig rig;
    rig.agent.on_attr = [](uint16_t, const std::string&) { return AttrReply{0, file_attr(5000, 3, 10)}; };
    // Atomic because the handler may run on a thread other than the test's.
    std::atomic<size_t> asked{0};
    // at() throws when more nodes are asked than the row has answers for. In the first row a third
    // query would therefore go wrong, so the search has to end at the first success.
    rig.agent.on_blocks = [&](uint16_t, const std::string&) { return row.answers.at(asked++); };
    const char* path = "/r/blocks.data";
    BlocksRec r;
    rig.manager->asyn_query_block_valid_info(path, 4, &r, 0, 20000);
    ASSERT_TRUE(r.a.wait()) << row.what;
    EXPECT_EQ(r.error, row.error) << row.what;
    EXPECT_EQ(r.bits, row.bits) << row.what;
  }
}

// Starts with no nodes, so the first query finds an empty cache and gets 320. The sums afterwards
// are 10 + 20 = 30 free and 100 + 200 = 300 in total.
TEST(ManagerQueries, ClusterSpaceSumsTheCachedNodes) {
  ManagerRig rig(0);
  NodeRecord a = make_node(100, 1, 1), b = make_node(200, 2, 2);
  a.free_bytes = 10;
  a.total_bytes = 100;
  b.free_bytes = 20;
  b.total_bytes = 200;
  SpaceRec none;
  rig.manager->asyn_get_cluster_space_info(&none, 0);
  EXPECT_EQ(none.error, 320u);
  rig.pool.set({a, b});
  // Setting the pool does not change what the manager has cached. Without this refresh the second
  // query would still see no nodes.
  rig.manager->refresh_nodes();
  SpaceRec two;
  rig.manager->asyn_get_cluster_space_info(&two, 0);
  EXPECT_EQ(two.error, 0u);
  EXPECT_EQ(two.free_bytes, 30u);
  EXPECT_EQ(two.total_bytes, 300u);
}

// The lookup goes through the candidates for placement, not the whole node list, so a node that is
// present but too busy (CPU rate 90) gives the same -1 as an unknown one.
TEST(ManagerQueries, NodeInfoFromTheCandidates) {
  ManagerRig rig(0);
  NodeRecord busy = make_node(100, 1, 1);
  busy.cpu_used_rate = 90;
  rig.pool.set({busy, make_node(200, 2, 2)});
  rig.manager->refresh_nodes();
  NodeRecord out;
  EXPECT_EQ(rig.manager->get_node_info(1, node_id_of(make_node(200, 2, 2)), out), 0);
  EXPECT_EQ(out.node_number, 2u);
  EXPECT_EQ(rig.manager->get_node_info(1, node_id_of(busy), out), -1);  // just overloaded: no candidate
  EXPECT_EQ(rig.manager->get_node_info(1, node_id_of(make_node(300, 3, 3)), out), -1);
  EXPECT_EQ(rig.manager->get_node_info(2, node_id_of(make_node(200, 2, 2)), out), -1);  // another cluster
}

TEST(ManagerQueries, FreshNodeListsMapPrivateAddresses) {
  // Declared before the manager, which gets a plain pointer to it, so the pool is destroyed after
  // the manager.
  FakePool pool;
  NodeRecord mapped = make_node(100, 1, 1);  // 127.0.0.1
  NodeRecord bad = make_node(200, 2, 2);
  bad.storage_address.ipv4 = 0x0A000001;  // 10.0.0.1: mapped to a text that is no address
  NodeRecord plain = make_node(300, 3, 3);
  plain.storage_address.ipv4 = 0x0A000002;
  plain.proxy_address.ipv4 = 0x0A000002;
  pool.set({mapped, bad, plain});
  ManagerParts parts;
  parts.pool = &pool;
  parts.passes = Passes::kByHand;
  // Hands out an empty agent reference: this test reads node lists and sends nothing to a node.
  parts.agent_factory = [](const char*) { return AgentRef(); };
  Manager manager(parts);
  BootstrapInfo info;
  info.server_time = 5;
  info.private_to_public["127.0.0.1"] = "192.0.2.7";
  info.private_to_public["10.0.0.1"] = "not-an-address";
  ASSERT_TRUE(manager.start(1, &info, 1000, nullptr, true));
  NodeList fresh;
  // False asks for a fresh list from the pool, true for the manager's cached one. The mapping must
  // show in both.
  ASSERT_EQ(manager.get_neighbor_node_list(fresh, false), 0);
  ASSERT_EQ(fresh.size(), 3u);
  EXPECT_EQ(fresh[0].storage_address.ipv4, 0xC0000207u);
  EXPECT_EQ(fresh[0].proxy_address.ipv4, 0xC0000207u);
  // A mapping that cannot be parsed sets the address to 0 but keeps the record in the list, so
  // code that uses the list must expect such an address.
  EXPECT_EQ(fresh[1].storage_address.ipv4, 0u);
  EXPECT_EQ(fresh[2].storage_address.ipv4, 0x0A000002u);  // not in the map: unchanged
  // The cache took the mapped records at start.
  NodeList cached;
  ASSERT_EQ(manager.get_neighbor_node_list(cached, true), 0);
  EXPECT_EQ(cached.at(0).storage_address.ipv4, 0xC0000207u);
}

TEST(ManagerStart, TwiceIsOnceAndServerTimeZeroFails) {
  ManagerRig rig;
  BootstrapInfo info;
  info.server_time = 5;
  // The rig has already started its manager, so this second start changes nothing and still
  // reports success.
  EXPECT_TRUE(rig.manager->start(1, &info, 1000, nullptr, false));
  Manager idle;
  BootstrapInfo zero;
  EXPECT_FALSE(idle.start(1, &zero, 1000, nullptr, false));
  EXPECT_FALSE(idle.started());
  idle.stop();  // never started: nothing
}

TEST(ManagerStart, UnreachableZooKeeperFailsTheStart) {
  // Built without ManagerParts, so no fake pool stands between start() and the servers listed in
  // meta_nodes.
  Manager manager;
  BootstrapInfo info;
  info.server_time = 5;
  info.meta_nodes["127.0.0.1"] = 1;  // nothing listens there
  EXPECT_FALSE(manager.start(1, &info, 300, nullptr, false));
  EXPECT_FALSE(manager.started());
}

// A missing agent does not fail the start; it shows up later, per request. The length query
// reports 314 through a completion that is waited for, while the open and the block query have
// answered by the time the call returns.
TEST(ManagerStart, WithoutAStorageAgentRequestsAnswer314) {
  ManagerRig rig(3, false);
  ASSERT_TRUE(rig.started);
  LenRec len;
  rig.manager->asyn_get_file_len("/r/a.data", &len, 0, 20000);
  ASSERT_TRUE(len.a.wait());
  EXPECT_EQ(len.error, 314u);
  OpenRec open;
  rig.manager->asyn_open_file(nullptr, "/r/a.data", 4, &open, 3, 0, 20000);
  EXPECT_EQ(open.error, 314u);
  BlocksRec blocks;
  rig.manager->asyn_query_block_valid_info("/r/a.data", 0, &blocks, 0, 20000);
  EXPECT_EQ(blocks.error, 314u);
}

// The lookup reports the lack of candidates from another thread, unlike the cluster space query,
// whose 320 is already there when the call returns.
TEST(ManagerStart, LookupWithoutCandidatesAnswers320) {
  ManagerRig rig(0);
  LenRec len;
  rig.manager->asyn_get_file_len("/r/a.data", &len, 0, 20000);
  ASSERT_TRUE(len.a.wait());
  EXPECT_EQ(len.error, 320u);
  EXPECT_NE(len.a.thread(), std::this_thread::get_id());
}

}  // namespace
