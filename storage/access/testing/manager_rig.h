// A Manager over the scriptable fake agent and a fake node pool, with a
// manual clock and (unless asked) no timers: the passes (node refresh, item and handle
// maintenance) run when the test calls them. Nodes are A, B, C... with ids
// 100, 200, 300... (word 0) on ports 1, 2, 3....
#pragma once

#include <memory>

#include "storage/access/core/manager.h"
#include "storage/access/testing/fake_agent.h"
#include "storage/access/testing/zk_nodes.h"

namespace access_test {

class ManagerRig {
 public:
  // Passes::kTimed: the passes run on the manager's own tickers (still on
  // the manual clock).
  explicit ManagerRig(size_t node_count = 3, bool with_agent = true, Passes passes = Passes::kByHand) {
    NodeList nodes;
    for (uint32_t i = 1; i <= node_count; ++i) nodes.push_back(make_node(100 * i, i, static_cast<uint16_t>(i)));
    pool.set(nodes);
    ManagerParts parts;
    parts.pool = &pool;
    parts.clock = &clock;
    parts.passes = passes;
    // Timed senders make no remote agent: their notices stay queued.
    if (passes == Passes::kTimed) parts.sync_agent_factory = []() -> IStorageAccessAgent3_1* { return nullptr; };
    parts.agent_factory = [this, with_agent](const char*) { return with_agent ? agent.lease() : AgentRef(); };
    manager = std::make_unique<Manager>(parts);
    BootstrapInfo info;
    info.server_time = 1700000000000;
    started = manager->start(1, &info, 1000, nullptr, false);
  }
  ~ManagerRig() {
    agent.hold(false);
    manager.reset();
  }

  ManualClock clock;
  FakeAgent agent;
  FakePool pool;
  std::unique_ptr<Manager> manager;
  bool started = false;
};

}  // namespace access_test
