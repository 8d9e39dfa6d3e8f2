// The library's timed passes sleep while they have nothing to do: the file
// item pass while the table is empty, each notify sender while no notice
// waits. Over an idle stretch none runs, where each looked again every 100
// or 200 ms for the program's whole life; the work that concerns one wakes
// it. The periods are made short here, so a pass that still ran on its
// period would run many times over the stretch.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <thread>

#include "base/gmhelper/gm_interval.h"
#include "storage/access/testing/manager_rig.h"
#include "storage/access/testing/recorders.h"

namespace {

using namespace access_test;

bool wait_for(const std::function<bool()>& done) {
  const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > cap) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(IdlePasses, ATimedPassSleepsUntilItsWorkComes) {
  for (const char* name : {"node_access.item_pass_first", "node_access.item_pass", "node_access.notify_tick"})
    gm::testing::replace_interval(name, 10);
  ManagerRig rig(3, true, Passes::kTimed);
  ASSERT_TRUE(rig.started);
  rig.agent.on_attr = [](uint16_t, const std::string&) { return AttrReply{0, file_attr(5000, 3, 10)}; };
  std::string store_path;
  Id128 file_id;
  ASSERT_TRUE(get_store_path("/rec/idle.data", store_path, file_id));
  AccessNodesRec lookup;
  const struct {
    const char* what;
    std::function<uint64_t()> runs;
    std::function<void()> work;
  } rows[] = {
      {"the file item pass, woken by a new item", [&] { return rig.manager->items().item_passes(); },
       [&] { rig.manager->items().asyn_get_access_nodes(1, store_path, file_id, &lookup); }},
      {"the delete notice sender, woken by a notice", [&] { return rig.manager->delete_notices().timed_ticks(); },
       [&] { rig.manager->delete_notices().notify(1, id_of_word0(100), std::vector<uint8_t>(8, 1)); }},
      {"the repair notice sender, woken by a notice", [&] { return rig.manager->repair_notices().timed_ticks(); },
       [&] { rig.manager->repair_notices().notify(1, id_of_word0(200), std::vector<uint8_t>(8, 1)); }},
  };
  // Each ran once at its start and found nothing.
  for (const auto& row : rows) ASSERT_TRUE(wait_for([&] { return row.runs() >= 1; })) << row.what;
  uint64_t before[std::size(rows)];
  for (size_t i = 0; i < std::size(rows); ++i) before[i] = rows[i].runs();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the idle stretch
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(rows[i].runs(), before[i]) << rows[i].what << " ran while idle";
    rows[i].work();
    EXPECT_TRUE(wait_for([&] { return rows[i].runs() > before[i]; })) << rows[i].what << " was not woken";
  }
  EXPECT_TRUE(lookup.a.wait());
  rig.manager.reset();
  gm::testing::reset_intervals();
}

}  // namespace
