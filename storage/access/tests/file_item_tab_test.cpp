// The file item table: one node query per file however many lookups wait
// for it, answers from memory afterwards, refresh and idle removal on the
// manual clock, and the handle cache's one open per (file, node).
#include <gtest/gtest.h>

#include <atomic>

#include "storage/access/core/access_errors.h"
#include "storage/access/testing/manager_rig.h"
#include "storage/access/testing/recorders.h"
#include "storage/common/sa_error.h"

namespace {

using namespace access_test;

struct FileName {
  explicit FileName(const char* n) : name(n) { EXPECT_TRUE(get_store_path(name, store_path, id)); }
  std::string name;
  std::string store_path;
  Id128 id;
};

// Every node has the file: update time 5000, 3 copies, `length` bytes.
void every_node_has(FakeAgent& agent, uint64_t length) {
  agent.on_attr = [length](uint16_t, const std::string&) { return AttrReply{0, file_attr(5000, 3, length)}; };
}

TEST(FileItems, WaitingLookupsShareOneNodeQueryInArrivalOrder) {
  ManagerRig rig;
  every_node_has(rig.agent, 10);
  FileItemTab& items = rig.manager->items();
  const FileName f("/rec/a.data");
  AccessNodesRec first, second;
  rig.agent.hold(true);
  items.asyn_get_access_nodes(1, f.store_path, f.id, &first);
  items.asyn_get_access_nodes(1, f.store_path, f.id, &second);
  rig.agent.hold(false);
  ASSERT_TRUE(first.a.wait());
  ASSERT_TRUE(second.a.wait());
  EXPECT_EQ(rig.agent.calls_of("attr").size(), 3u);  // one query: 3 nodes asked once
  EXPECT_EQ(first.errors, std::vector<int32_t>{0});
  EXPECT_EQ(second.errors, std::vector<int32_t>{0});
  EXPECT_EQ(first.lists[0].size(), 3u);
  ASSERT_EQ(second.lists[0].size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(first.lists[0][i].node_number, second.lists[0][i].node_number);

  // Later lookups are answered from memory, inside the call.
  AccessNodesRec third;
  items.asyn_get_access_nodes(1, f.store_path, f.id, &third);
  EXPECT_EQ(third.a.calls(), 1);
  EXPECT_EQ(rig.agent.calls_of("attr").size(), 3u);
}

TEST(FileItems, MissingFileAnswers2FromMemoryWithoutNewQuery) {
  ManagerRig rig;  // the fake answers 2 by default
  const FileName f("/rec/missing.data");
  AccessNodesRec first, again;
  rig.manager->items().asyn_get_access_nodes(1, f.store_path, f.id, &first);
  ASSERT_TRUE(first.a.wait());
  EXPECT_EQ(first.errors, std::vector<int32_t>{2});
  EXPECT_TRUE(first.lists[0].empty());
  rig.manager->items().asyn_get_access_nodes(1, f.store_path, f.id, &again);
  EXPECT_EQ(again.errors, std::vector<int32_t>{2});
  EXPECT_EQ(rig.agent.calls_of("attr").size(), 3u);
}

TEST(FileItems, RefreshEveryFiveSecondsWhileReadAndIdleRemoval) {
  const struct {
    const char* what;
    uint64_t length;
    uint64_t idle_ms;
  } rows[] = {{"1 MiB: small file, 4 s", 1048576, 4000}, {"one byte more: 30 s", 1048577, 30000}};
  for (const auto& row : rows) {
    ManagerRig rig;
    every_node_has(rig.agent, row.length);
    FileItemTab& items = rig.manager->items();
    const FileName f("/rec/b.data");
    AccessNodesRec lookup;
    items.asyn_get_access_nodes(1, f.store_path, f.id, &lookup);
    ASSERT_TRUE(lookup.a.wait());
    rig.agent.drain();
    const size_t asked = rig.agent.calls_of("attr").size();

    // Read every second: a refresh query after 5 s, not before.
    for (int second = 1; second <= 5; ++second) {
      rig.clock.advance(1000);
      AccessNodesRec again;
      items.asyn_get_access_nodes(1, f.store_path, f.id, &again);
      items.maintain_file_item();
      rig.agent.drain();
    }
    EXPECT_EQ(rig.agent.calls_of("attr").size(), asked) << row.what;
    rig.clock.advance(1);
    items.maintain_file_item();
    rig.agent.drain();
    EXPECT_EQ(rig.agent.calls_of("attr").size(), 2 * asked) << row.what;

    // Not read for its idle limit (the last read was 1 ms ago): gone.
    rig.clock.advance(row.idle_ms - 2);
    items.maintain_file_item();
    EXPECT_EQ(items.item_count(), 1u) << row.what;
    rig.clock.advance(1);
    items.maintain_file_item();
    EXPECT_EQ(items.item_count(), 0u) << row.what;
  }
}

// The pass asks to run again when its first item falls due, not on a
// short period: an empty table sleeps until an item comes, a small file
// until its 4 s idle limit, a big one until its 5 s refresh.
TEST(FileItems, ThePassRunsNextWhenItsFirstItemFallsDue) {
  const struct {
    const char* what;
    uint64_t length;
    uint64_t read_ago_ms;  // the last lookup, before the pass
    uint32_t next_run_ms;
  } rows[] = {
      {"small file just read: its idle limit", 10, 0, 4000},
      {"small file read 3 s ago", 10, 3000, 1000},
      {"big file just read: its refresh", 1048577, 0, 5001},
      {"big file read 4.5 s ago: refresh before idle", 1048577, 4500, 501},
      {"small file nearly due: never sooner than the old period", 10, 3990, 100},
  };
  for (const auto& row : rows) {
    ManagerRig rig;
    every_node_has(rig.agent, row.length);
    FileItemTab& items = rig.manager->items();
    EXPECT_EQ(items.maintain_file_item(), Ticker::kUntilWoken) << "empty table";
    const FileName f("/rec/due.data");
    AccessNodesRec lookup;
    items.asyn_get_access_nodes(1, f.store_path, f.id, &lookup);
    ASSERT_TRUE(lookup.a.wait());
    rig.agent.drain();
    rig.clock.advance(row.read_ago_ms);
    EXPECT_EQ(items.maintain_file_item(), row.next_run_ms) << row.what;
  }
}

TEST(FileItems, ThreeMissesInARowEmptyTheNodeList) {
  ManagerRig rig;
  std::atomic<bool> present{true};
  rig.agent.on_attr = [&](uint16_t, const std::string&) {
    return present ? AttrReply{0, file_attr(5000, 3, 10)} : AttrReply{2, {}};
  };
  FileItemTab& items = rig.manager->items();
  const FileName f("/rec/c.data");
  AccessNodesRec lookup;
  items.asyn_get_access_nodes(1, f.store_path, f.id, &lookup);
  ASSERT_TRUE(lookup.a.wait());
  auto refresh_and_count = [&] {
    rig.clock.advance(5001);
    AccessNodesRec keep_alive;
    items.asyn_get_access_nodes(1, f.store_path, f.id, &keep_alive);
    items.maintain_file_item();
    rig.agent.drain();
    AccessNodesRec now;
    items.asyn_get_access_nodes(1, f.store_path, f.id, &now);
    return now.lists.empty() ? size_t{99} : now.lists[0].size();
  };
  present = false;
  EXPECT_EQ(refresh_and_count(), 3u);
  EXPECT_EQ(refresh_and_count(), 3u);
  present = true;  // found in between: the count starts again
  EXPECT_EQ(refresh_and_count(), 3u);
  present = false;
  EXPECT_EQ(refresh_and_count(), 3u);
  EXPECT_EQ(refresh_and_count(), 3u);
  EXPECT_EQ(refresh_and_count(), 0u);
}

// Regression: the answer for an item deleted while its first query ran was
// dropped, and the lookups waiting on it never heard back.
TEST(FileItems, LookupWaitingOnADeletedItemIsStillAnswered) {
  ManagerRig rig;
  every_node_has(rig.agent, 10);
  const FileName f("/rec/d.data");
  AccessNodesRec lookup;
  rig.agent.hold(true);
  rig.manager->items().asyn_get_access_nodes(1, f.store_path, f.id, &lookup);
  rig.manager->items().remove_file_item(f.name.c_str(), 1);
  rig.agent.hold(false);
  ASSERT_TRUE(lookup.a.wait());
  rig.agent.drain();
  EXPECT_EQ(lookup.a.calls(), 1);
  EXPECT_EQ(lookup.errors, std::vector<int32_t>{0});
  EXPECT_EQ(rig.manager->items().item_count(), 0u);  // the answer does not bring the item back
}

TEST(HandleCache, OneOpenPerFileAndNodeAndFailedOpenIsForgotten) {
  ManagerRig rig;
  FileItemTab& items = rig.manager->items();
  const FileName f("/rec/e.data");
  const NodeRecord node = make_node(100, 1, 1);
  HandleRec first, second;
  rig.agent.hold(true);
  items.asyn_get_file_handle(f.store_path, node.start_stamp, f.id, node_id_of(node), &node.storage_address, &first);
  items.asyn_get_file_handle(f.store_path, node.start_stamp, f.id, node_id_of(node), &node.storage_address, &second);
  rig.agent.hold(false);
  ASSERT_TRUE(first.a.wait());
  ASSERT_TRUE(second.a.wait());
  EXPECT_EQ(rig.agent.calls_of("open").size(), 1u);
  EXPECT_EQ(first.handle, 1001u);
  EXPECT_EQ(second.handle, 1001u);
  EXPECT_EQ(rig.agent.calls_of("open")[0].path, cluster_path(f.store_path));

  // Another start stamp is another handle: a restarted node never gets an old one.
  HandleRec restarted;
  items.asyn_get_file_handle(f.store_path, node.start_stamp + 1, f.id, node_id_of(node), &node.storage_address,
                             &restarted);
  ASSERT_TRUE(restarted.a.wait());
  EXPECT_EQ(rig.agent.calls_of("open").size(), 2u);

  // A failed open reaches its waiters and is forgotten: the next request opens again.
  rig.agent.on_open = [](uint16_t, const std::string&) { return OpenReply{110, 0}; };
  const FileName g("/rec/f.data");
  HandleRec failed;
  items.asyn_get_file_handle(g.store_path, 1, g.id, node_id_of(node), &node.storage_address, &failed);
  ASSERT_TRUE(failed.a.wait());
  EXPECT_EQ(failed.error, 110);
  rig.agent.drain();
  rig.agent.on_open = nullptr;
  HandleRec retry;
  items.asyn_get_file_handle(g.store_path, 1, g.id, node_id_of(node), &node.storage_address, &retry);
  ASSERT_TRUE(retry.a.wait());
  EXPECT_EQ(retry.error, 0);
  EXPECT_EQ(rig.agent.calls_of("open").size(), 4u);
}

// Regression: a node that took connections and never answered kept the
// caller waiting its whole budget, and bounded for every request a node that
// was only slow (a loaded machine, a checked build) had its opens cut off in
// the middle of a playback. A node not heard from yet gets kNodeAnswerMs for
// an attribute query and an open; one that has answered either keeps the
// caller's budget. A time-out or a lost connection is no answer.
TEST(HandleCache, ANodeNotHeardFromGetsTheShortBoundAndOneThatAnsweredTheCallersBudget) {
  constexpr uint32_t kCallerMs = 60000, kOpenMs = 20000;
  const struct {
    const char* shows;
    const char* first;     // the request the node met first: "attr", "open" or none
    uint32_t first_error;  // its answer
    bool heard;
  } rows[] = {
      {"nothing asked yet", nullptr, 0, false},
      {"answered an attribute query", "attr", 0, true},
      {"said it has no such file", "attr", sa_err::kNoEntry, true},
      {"answered an open", "open", 0, true},
      {"let an attribute query time out", "attr", sa_err::kTimedOut, false},
      {"had no connection for an open", "open", sa_err::kNotConnected, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shows);
    ManagerRig rig(1);
    const NodeRecord node = make_node(100, 1, 1);
    LookupRequest lookup;
    lookup.cluster_id = 1;
    lookup.copies = 1;
    lookup.timeout_ms = kCallerMs;
    const FileName f("/rec/heard.data");
    lookup.store_path = f.store_path;
    lookup.file_id = f.id;
    const auto ask_attr = [&] {
      struct : IGetFileNodesNT {
        Arrival a;
        void on_get_file_nodes(int32_t, uint32_t, const char*, uint8_t, const FileAttrRecord&, uint64_t,
                               const NodeList&, uint64_t) override {
          a.arrive([] {});
        }
      } answer;
      rig.manager->lookup_file_nodes(lookup, &answer);
      ASSERT_TRUE(answer.a.wait());
    };
    const auto open = [&](uint64_t stamp) {
      HandleRec handle;
      rig.manager->items().asyn_get_file_handle(f.store_path, stamp, f.id, node_id_of(node), &node.storage_address,
                                                &handle);
      ASSERT_TRUE(handle.a.wait());
    };
    if (row.first != nullptr) {
      const uint32_t error = row.first_error;
      rig.agent.on_attr = [error](uint16_t, const std::string&) { return AttrReply{error, file_attr(5000, 1, 10)}; };
      rig.agent.on_open = [error](uint16_t port, const std::string&) { return OpenReply{error, 1000u + port}; };
      if (std::string(row.first) == "attr") ask_attr(); else open(1);
      rig.agent.drain();
    }
    // No answer now, so that the first of the two requests below does not
    // make the node heard for the second.
    rig.agent.on_attr = [](uint16_t, const std::string&) { return AttrReply{sa_err::kTimedOut, {}}; };
    rig.agent.on_open = [](uint16_t, const std::string&) { return OpenReply{sa_err::kTimedOut, 0}; };
    const size_t attrs = rig.agent.calls_of("attr").size(), opens = rig.agent.calls_of("open").size();
    ask_attr();
    open(2);  // another start stamp: a fresh open, never the cached handle
    rig.agent.drain();
    ASSERT_EQ(rig.agent.calls_of("attr").size(), attrs + 1);
    ASSERT_EQ(rig.agent.calls_of("open").size(), opens + 1);
    EXPECT_EQ(rig.agent.calls_of("attr").back().timeout, row.heard ? kCallerMs : kNodeAnswerMs);
    EXPECT_EQ(rig.agent.calls_of("open").back().timeout, row.heard ? kOpenMs : kNodeAnswerMs);
  }
}

TEST(HandleCache, BadAddressIsRefusedAndTheCacheStaysUsable) {
  ManagerRig rig;
  FileItemTab& items = rig.manager->items();
  const FileName f("/rec/g.data");
  GMAddrEx no_port;
  no_port.ipv4 = 0x7F000001;
  HandleRec refused, fine;
  items.asyn_get_file_handle(f.store_path, 1, f.id, Id128{}, &no_port, &refused);
  EXPECT_EQ(refused.a.calls(), 1);
  EXPECT_EQ(refused.error, 22);
  const NodeRecord node = make_node(100, 1, 1);
  items.asyn_get_file_handle(f.store_path, 1, f.id, Id128{}, &node.storage_address, &fine);
  ASSERT_TRUE(fine.a.wait());
  EXPECT_EQ(fine.error, 0);
}

TEST(HandleCache, IdleHandleClosedAfter30sAndStaleHandleRemoval) {
  ManagerRig rig;
  FileItemTab& items = rig.manager->items();
  const FileName f("/rec/h.data");
  const NodeRecord node = make_node(100, 1, 1);
  auto get = [&] {
    HandleRec r;
    items.asyn_get_file_handle(f.store_path, 1, f.id, node_id_of(node), &node.storage_address, &r);
    EXPECT_TRUE(r.a.wait());
    return r.handle;
  };
  const uint64_t handle = get();
  // Handed out every 10 s: never closed.
  for (int i = 0; i < 5; ++i) {
    rig.clock.advance(10000);
    get();
    items.maintain_sa_fhandle();
  }
  EXPECT_EQ(rig.agent.calls_of("close").size(), 0u);
  rig.clock.advance(30000);
  items.maintain_sa_fhandle();
  EXPECT_EQ(items.handle_count(), 1u);  // exactly 30 s is not over
  rig.clock.advance(1);
  items.maintain_sa_fhandle();
  rig.agent.drain();
  ASSERT_EQ(rig.agent.calls_of("close").size(), 1u);
  EXPECT_EQ(rig.agent.calls_of("close")[0].handle, handle);
  EXPECT_EQ(items.handle_count(), 0u);

  // remove_file_handle: a different handle removes nothing; 0 takes the entry.
  const uint64_t again = get();
  uint64_t other = again + 5;
  EXPECT_EQ(items.remove_file_handle(1, f.id, node_id_of(node), other), 0);
  EXPECT_EQ(items.handle_count(), 1u);
  uint64_t any = 0;
  EXPECT_EQ(items.remove_file_handle(1, f.id, node_id_of(node), any), 0);
  EXPECT_EQ(any, again);
  EXPECT_EQ(items.handle_count(), 0u);
  EXPECT_EQ(items.remove_file_handle(1, f.id, node_id_of(node), any), -1);
}

TEST(FileItems, StopDropsItemsAndClosesHandles) {
  ManagerRig rig;
  every_node_has(rig.agent, 10);
  const FileName f("/rec/i.data");
  AccessNodesRec lookup;
  rig.manager->items().asyn_get_access_nodes(1, f.store_path, f.id, &lookup);
  ASSERT_TRUE(lookup.a.wait());
  const NodeRecord node = make_node(100, 1, 1);
  HandleRec h;
  rig.manager->items().asyn_get_file_handle(f.store_path, 1, f.id, node_id_of(node), &node.storage_address, &h);
  ASSERT_TRUE(h.a.wait());
  rig.manager->stop();
  rig.agent.drain();
  EXPECT_EQ(rig.manager->items().item_count(), 0u);
  EXPECT_EQ(rig.manager->items().handle_count(), 0u);
  EXPECT_EQ(rig.agent.calls_of("close").size(), 1u);
}

}  // namespace
