// File items and handles under concurrent use: lookups, handle requests,
// deletions and both maintenance passes from several threads at once. Run
// under ThreadSanitizer; every completion must come exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "storage/access/testing/manager_rig.h"
#include "storage/access/testing/recorders.h"

namespace {

using namespace access_test;

// Four threads of 200 rounds each work on one file item table and its handle cache while a fifth
// runs both maintenance passes and moves the clock. Only seven file names are used, so the threads
// keep meeting on the same entries. Each round has its own pair of recorders, which ties a lost or
// repeated completion to one request. The passes keep running until all requests have been
// answered, and the counts are compared after the agent has drained.
TEST(FileItemsStress, LookupsHandlesDeletionsAndPassesTogether) {
  ManagerRig rig;
  rig.agent.on_attr = [](uint16_t, const std::string&) { return AttrReply{0, file_attr(5000, 3, 100)}; };
  FileItemTab& items = rig.manager->items();
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  // Sized once up front, because the table is given pointers to the elements and they must not
  // move.
  std::vector<AccessNodesRec> lookups(kThreads * kRounds);  // [thread * kRounds + round]
  std::vector<HandleRec> handles(kThreads * kRounds);
  std::atomic<bool> stop_passes{false};
  std::thread passes([&] {
    while (!stop_passes) {
      items.maintain_file_item();
      items.maintain_sa_fhandle();
      // At 700 ms a turn, six turns (4200 ms) pass the 4 s idle limit of a small file, so items
      // can expire while lookups are using them.
      rig.clock.advance(700);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const NodeRecord node = make_node(100, 1, 1);
      for (int i = 0; i < kRounds; ++i) {
        const std::string name = "/stress/" + std::to_string(i % 7) + ".data";
        std::string store;
        Id128 id;
        EXPECT_TRUE(get_store_path(name, store, id));
        items.asyn_get_access_nodes(1, store, id, &lookups[t * kRounds + i]);
        items.asyn_get_file_handle(store, 1, id, node_id_of(node), &node.storage_address, &handles[t * kRounds + i]);
        if (i % 13 == 0) items.remove_file_item(name.c_str(), 1);
        if (i % 11 == 0) {
          uint64_t any = 0;
          items.remove_file_handle(1, id, node_id_of(node), any);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(lookups[t * kRounds + i].a.wait()) << t << "/" << i;
      ASSERT_TRUE(handles[t * kRounds + i].a.wait()) << t << "/" << i;
    }
  }
  stop_passes = true;
  passes.join();
  // Draining first gives a late second completion the chance to show up in the counts below.
  rig.agent.drain();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_EQ(lookups[t * kRounds + i].a.calls(), 1);
      EXPECT_EQ(handles[t * kRounds + i].a.calls(), 1);
    }
  }
}

}  // namespace
