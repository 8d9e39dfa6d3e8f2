// 1 MiB reads per second of one cluster file through NodeAccess (the
// manager's read path: file item, handle cache, reader session, then the
// storage agent) against the same reads sent straight to the storage agent,
// both over loopback TCP to our storage service in this process, with 8
// reads in flight. The node list comes from a fixed pool (no ZooKeeper on
// the read path). The last line is the ratio NodeAccess / agent alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "bench/in_flight_window.h"
#include "bench/median_ratio.h"
#include "storage/access/core/manager.h"
#include "storage/access/testing/fake_agent.h"
#include "storage/access/testing/recorders.h"
#include "storage/access/testing/storage_nodes.h"
#include "storage/agent/block_agent_api.h"

namespace {

using namespace access_test;

constexpr uint32_t kPiece = 1u << 20;
constexpr uint32_t kPieces = 32;
constexpr int kInFlight = 8;
const char* const kName = "/bench/stream.data";

using Window = bench::InFlightWindow<kInFlight>;

struct Setup {
  Setup() {
    cfg = agent_config_dir(kInFlight);
    facade = create_storage_access_agent(true, cfg.c_str());
    put_cluster_file(*facade, node.address(), kName, std::string(size_t{kPiece} * kPieces, 'b'), 1700000000000, 1);
    pool.set({node.record(0x80000000, 1)});
    ManagerParts parts;
    parts.pool = &pool;
    manager = std::make_unique<Manager>(parts);
    BootstrapInfo info;
    info.server_time = 1700000000000;
    manager->start(1, &info, 20000, cfg.c_str(), false);
    OpenRec open;
    manager->asyn_open_file(nullptr, kName, 4, &open, 1, 0, 20000);
    handle = open.handle;

    agent = create_asynblock_agent(true, cfg.c_str());
    std::string store;
    Id128 id;
    if (!get_store_path(kName, store, id)) store.clear();  // the open below then fails
    uint32_t open_value = 0;
    const GMAddrEx address = node.address();
    facade->open_file(cluster_path(store).c_str(), &agent_handle, &open_value, 20000, &address);
  }
  ~Setup() {
    manager->stop();
    manager.reset();
    destroy_asynblock_agent(agent);
    destroy_storage_access_agent(facade);
  }
  StorageNode node;
  FakePool pool;
  std::string cfg;
  IStorageAccessAgent3_1* facade = nullptr;
  IAsynBlockAgent3_1* agent = nullptr;
  std::unique_ptr<Manager> manager;
  uint64_t handle = 0;
  uint64_t agent_handle = 0;
};

Setup& setup() {
  static Setup* s = new Setup;  // for the life of the program
  return *s;
}

struct AccessRead final : ICAAReadFileCB {
  Window* window;
  void on_read_file(uint32_t e, uint64_t, const char*, uint64_t, uint32_t, uint32_t r, bool, uint64_t) override {
    window->done(e == 0 && r == kPiece);
    delete this;
  }
};

struct AgentRead final : ISAReadFileCB {
  Window* window;
  void on_read_file(uint32_t e, uint64_t, const char*, uint64_t, uint32_t, uint32_t r, void*) override {
    window->done(e == 0 && r == kPiece);
    delete this;
  }
};

void BM_ReadThroughNodeAccess(benchmark::State& state) {
  Setup& s = setup();
  Window window;
  uint64_t piece = 0;
  for (auto _ : state) {
    window.take();
    auto* cb = new AccessRead;
    cb->window = &window;
    s.manager->asyn_read_file(s.handle, (piece++ % kPieces) * kPiece, kPiece, cb, true, 0, 1, false, 0, 20000);
  }
  window.drain();
  if (window.failures() != 0) state.SkipWithError("reads failed");
  state.counters["reads_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ReadThroughAgentAlone(benchmark::State& state) {
  Setup& s = setup();
  Window window;
  uint64_t piece = 0;
  const GMAddrEx address = s.node.address();
  for (auto _ : state) {
    window.take();
    auto* cb = new AgentRead;
    cb->window = &window;
    s.agent->asyn_read_file(s.agent_handle, (piece++ % kPieces) * kPiece, kPiece, 1, 0, cb, 1, nullptr, 20000,
                            &address);
  }
  window.drain();
  if (window.failures() != 0) state.SkipWithError("reads failed");
  state.counters["reads_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ReadThroughNodeAccess)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ReadThroughAgentAlone)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_median_ratio(argc, argv, "reads_per_s", "BM_ReadThroughNodeAccess",
                                      "BM_ReadThroughAgentAlone", "NodeAccess / agent alone, 1 MiB reads per second");
}
