// The storage agent's two read roads in one run, against one storage
// service of ours: 1 MiB reads from the local service through shared memory
// (the service lends a block, the agent maps it) and the same reads over
// loopback TCP (the data travel inside the reply). Each completion copies
// the data into the reader's buffer, as a blocking reader would; one read
// in flight at a time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/wire/agent_config.h"
#include "storage/agent/engine/asyn_block_agent.h"
#include "bench/bench_service.h"
#include "tools/storage-service/storage_service.h"

namespace {

constexpr uint32_t kChunk = 1u << 20;
constexpr uint32_t kChunks = 16;  // fits the service's shared blocks

class OneRead : public ISAReadFileCB, public ISAOpenFileCB {
 public:
  explicit OneRead(std::vector<char>& out) : out_(out) {}
  void on_read_file(uint32_t e, uint64_t, const char* d, uint64_t, uint32_t, uint32_t r, void*) override {
    if (e == 0 && d != nullptr) std::memcpy(out_.data(), d, r);
    finish(e);
  }
  void on_open_file(uint32_t e, const char*, uint64_t h, uint32_t, void*) override {
    handle = h;
    finish(e);
  }
  uint32_t wait() {
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [this] { return arrived_; });
    arrived_ = false;
    return error_;
  }
  uint64_t handle = 0;

 private:
  void finish(uint32_t e) {
    std::lock_guard<std::mutex> hold(lock_);
    error_ = e;
    arrived_ = true;
    done_.notify_one();
  }
  std::vector<char>& out_;
  std::mutex lock_;
  std::condition_variable done_;
  bool arrived_ = false;
  uint32_t error_ = 0;
};

struct Setup {
  Setup() : base(options(), kChunks, kChunk) {
    StorageService* service = base.service.get();
    address = addr_v4(0x7F000001, service->tcp_port());

    AgentConfig& c = AgentConfig::instance();
    c.m_parsed = true;
    c.m_protocol = 2;
    c.m_connection_name = "bench-local";
    c.m_local_connection_number = 2;
    c.m_tcp_connection_number = 2;
    c.m_tcp_work_thread_num = 2;
    c.m_tcp_concurrent_packet_num = 1;
    c.m_view_save = true;
    c.m_handle_save = true;
    agent = std::make_unique<AsynBlockAgent>();
    agent->init(2, false, nullptr);
    OneRead open(buffer);
    agent->asyn_open_file("/big.dat", &open, nullptr, 10000, nullptr);
    open.wait();
    handle = open.handle;
  }
  ~Setup() { agent.reset(); }
  static ServiceOptions options() {
    ServiceOptions o;
    o.pipe_name = "bench-local";
    return o;
  }
  bench_service::BenchService base;
  GMAddrEx address;
  std::unique_ptr<AsynBlockAgent> agent;
  std::vector<char> buffer = std::vector<char>(kChunk);
  uint64_t handle = 0;
};

Setup& setup() {
  static Setup* s = new Setup;
  return *s;
}

void read_loop(benchmark::State& state, const GMAddrEx* address) {
  Setup& s = setup();
  OneRead read(s.buffer);
  uint64_t n = 0;
  for (auto _ : state) {
    s.agent->asyn_read_file(s.handle, (n++ % kChunks) * kChunk, kChunk, 1, 0, &read, 2, nullptr, 10000, address);
    if (read.wait() != 0) {
      state.SkipWithError("read failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
}

void BM_LocalReadSharedMemory(benchmark::State& state) { read_loop(state, nullptr); }
void BM_RemoteReadLoopbackTcp(benchmark::State& state) { read_loop(state, &setup().address); }

BENCHMARK(BM_LocalReadSharedMemory)->UseRealTime();
BENCHMARK(BM_RemoteReadLoopbackTcp)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
