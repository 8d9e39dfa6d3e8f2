// 1 MiB writes per second into one cluster file of two copies through
// NodeAccess (the manager's write path: write handle, FileWriter, range
// check, one cluster write to the first target as proxy, which writes its
// copy and passes the data on to the second service) against the same
// writes sent straight to one service through the storage agent on an open
// handle; all over loopback TCP to our storage services in this process,
// with 8 writes in flight over a 32 MiB window. The last line is the ratio
// NodeAccess / agent alone.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/in_flight_window.h"
#include "bench/median_ratio.h"
#include "evmodel/include/gm_buf.h"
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
const char* const kAccessName = "/bench/written.data";
const char* const kAgentName = "/bench/written_alone.data";

using Window = bench::InFlightWindow<kInFlight>;

struct Setup {
  Setup() : data(kPiece, 'w') {
    cfg = agent_config_dir(kInFlight);
    facade = create_storage_access_agent(true, cfg.c_str());
    const GMAddrEx address = node.address();
    put_cluster_file(*facade, address, kAccessName, std::string(), 1700000000000, 2);
    put_cluster_file(*facade, second.address(), kAccessName, std::string(), 1700000000000, 2);
    put_cluster_file(*facade, address, kAgentName, std::string(), 1700000000000, 1);
    pool.set({node.record(0x40000000, 1), second.record(0xC0000000, 2)});
    ManagerParts parts;
    parts.pool = &pool;
    manager = std::make_unique<Manager>(parts);
    BootstrapInfo info;
    info.server_time = 1700000000000;
    manager->start(1, &info, 20000, cfg.c_str(), false);
    OpenRec open;
    manager->asyn_open_file(nullptr, kAccessName, 2, &open, 1, 0, 20000);
    open.a.wait();
    handle = open.error == 0 ? open.handle : 0;
    auto writer = handle == 0 ? nullptr : manager->get_file_writer(handle);
    copies = writer ? writer->target_count() : 0;

    agent = create_asynblock_agent(true, cfg.c_str());
    std::string store;
    Id128 id;
    if (!get_store_path(kAgentName, store, id)) store.clear();  // the open below then fails
    uint32_t open_value = 0;
    facade->open_file(cluster_path(store).c_str(), &agent_handle, &open_value, 20000, &address);
  }
  ~Setup() {
    manager->stop();
    manager.reset();
    destroy_asynblock_agent(agent);
    destroy_storage_access_agent(facade);
  }
  StorageNode node, second;
  FakePool pool;
  std::string cfg;
  std::string data;
  IStorageAccessAgent3_1* facade = nullptr;
  IAsynBlockAgent3_1* agent = nullptr;
  std::unique_ptr<Manager> manager;
  uint64_t handle = 0;
  uint64_t agent_handle = 0;
  size_t copies = 0;  // targets of the written file
};

Setup& setup() {
  static Setup* s = new Setup;  // for the life of the program
  return *s;
}

struct AccessWrite final : ICAAWriteFileCB2 {
  Window* window;
  ClusterBufferRecord list;
  void on_write_file2(uint32_t e, uint64_t, const ClusterBufferRecord*, uint32_t, uint64_t, uint32_t, uint32_t w,
                      uint64_t) override {
    window->done(e == 0 && w == kPiece);
    delete this;
  }
};

struct AgentWrite final : ISAWriteFileCB2 {
  Window* window;
  GMBUF buf;
  void on_write_file2(uint32_t e, uint64_t, uint64_t, const GMBUF*, uint32_t, uint32_t w, void*) override {
    window->done(e == 0 && w == kPiece);
    delete this;
  }
};

void BM_WriteThroughNodeAccess(benchmark::State& state) {
  Setup& s = setup();
  if (s.handle == 0 || s.copies != 2) {
    state.SkipWithError("open for writing on two nodes failed");
    return;
  }
  Window window;
  uint64_t piece = 0;
  for (auto _ : state) {
    window.take();
    auto* cb = new AccessWrite;
    cb->window = &window;
    cb->list = {kPiece, s.data.data()};
    s.manager->asyn_write_file_2(s.handle, (piece++ % kPieces) * kPiece, &cb->list, 1, cb, 0, 20000);
  }
  window.drain();
  if (window.failures() != 0) state.SkipWithError("writes failed");
  state.counters["writes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_WriteThroughAgentAlone(benchmark::State& state) {
  Setup& s = setup();
  Window window;
  uint64_t piece = 0;
  const GMAddrEx address = s.node.address();
  for (auto _ : state) {
    window.take();
    auto* cb = new AgentWrite;
    cb->window = &window;
    cb->buf = GMBUF{kPiece, s.data.data()};
    s.agent->asyn_write_file_2(s.agent_handle, (piece++ % kPieces) * kPiece, &cb->buf, 1, cb, nullptr, 20000,
                               &address);
  }
  window.drain();
  if (window.failures() != 0) state.SkipWithError("writes failed");
  state.counters["writes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_WriteThroughNodeAccess)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_WriteThroughAgentAlone)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_median_ratio(argc, argv, "writes_per_s", "BM_WriteThroughNodeAccess",
                                      "BM_WriteThroughAgentAlone", "NodeAccess / agent alone, 1 MiB writes per second");
}
