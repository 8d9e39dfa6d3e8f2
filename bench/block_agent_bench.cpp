// The storage agent's remote read path: 1 MiB reads from our storage
// service over loopback TCP with 1, 8 and 32 requests in flight (MB/s,
// p50/p99 latency), against the same reads over plain blocking sockets in
// the same run; and the memory that one open connection costs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/wire/agent_config.h"
#include "storage/agent/engine/asyn_block_agent.h"
#include "bench/wire_client.h"
#include "storage/wire/msg_data.h"
#include "storage/wire/msg_file.h"
#include "bench/bench_service.h"
#include "bench/median_ratio.h"
#include "tools/storage-service/storage_service.h"

namespace {

using bench_wire::bytes_of;
using bench_wire::read_full;

// Size of one read and of one chunk written to big.dat, so an offset of n * kChunk with n below
// kChunks hits a full block: the last, 63 MiB, ends exactly at the file's end.
constexpr uint32_t kChunk = 1u << 20;
constexpr uint32_t kChunks = 64;  // a 64 MiB file, read round and round
constexpr uint32_t kConnections = 8;

using Clock = std::chrono::steady_clock;

// The service must be running before its port can be asked for, hence `base` is declared ahead of
// `agent` and built first.
struct Setup {
  Setup() : base(options(), kChunks, kChunk) {
    StorageService* service = base.service.get();
    // 0x7F000001 is 127.0.0.1.
    address = addr_v4(0x7F000001, service->tcp_port());

    // One instance for the whole process, filled in before the agent is created;
    // BM_MemoryPerConnection later changes the connection number in this same object.
    AgentConfig& c = AgentConfig::instance();
    c.m_parsed = true;
    c.m_protocol = 2;
    c.m_tcp_connection_number = kConnections;
    c.m_tcp_work_thread_num = 4;
    c.m_tcp_concurrent_packet_num = 1;
    agent = std::make_unique<AsynBlockAgent>();
    agent->init(0, true, nullptr);
  }
  // The agent goes first, while the service it is connected to still exists; `base` then stops the
  // service and deletes the folder.
  ~Setup() { agent.reset(); }
  static ServiceOptions options() {
    ServiceOptions o;
    return o;
  }
  bench_service::BenchService base;
  GMAddrEx address;
  std::unique_ptr<AsynBlockAgent> agent;
};

Setup& setup() {
  // Built on the first call and shared by the benchmarks; being a static object, it is destroyed
  // at normal exit, which removes the temporary folder.
  static Setup s;
  return s;
}

// Good for one open only, since `done` is never reset. The handle is stored before `done` under
// the same lock, so a waiter that sees `done` also sees the handle.
struct OpenCB : ISAOpenFileCB {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  uint64_t handle = 0;
  void on_open_file(uint32_t, const char*, uint64_t h, uint32_t, void*) override {
    std::lock_guard<std::mutex> hold(m);
    handle = h;
    done = true;
    cv.notify_all();
  }
};

// Counts completions and keeps their latencies.
struct Window : ISAReadFileCB {
  std::mutex m;
  std::condition_variable cv;
  uint64_t completed = 0;
  uint64_t failed = 0;
  std::vector<double> latencies_us;
  void on_read_file(uint32_t e, uint64_t, const char* data, uint64_t, uint32_t, uint32_t, void* context) override {
    benchmark::DoNotOptimize(data);
    // The context pointer is no address: it carries the send time as a steady-clock tick count,
    // put there by `issue` in BM_AgentRead.
    const auto sent = Clock::time_point(Clock::duration(reinterpret_cast<intptr_t>(context)));
    // Taken before the lock, so waiting for the mutex does not add to the latency.
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - sent).count();
    std::lock_guard<std::mutex> hold(m);
    latencies_us.push_back(us);
    ++completed;
    // A failed read counts as completed too, otherwise the waits in BM_AgentRead would never end.
    if (e != 0) ++failed;
    cv.notify_all();
  }
};

// Sorts the caller's vector in place and picks percentiles by index: with 200 latencies p50 is
// element 100 and p99 is element 198.
void report(benchmark::State& state, std::vector<double>& latencies) {
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_us"] = latencies[latencies.size() / 2];
  state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  state.SetBytesProcessed(static_cast<int64_t>(latencies.size()) * kChunk);
}

// Keeps a constant number of reads in flight: the window is filled once, then each iteration takes
// one completion and issues one read. One iteration is therefore one read, whatever the argument.
void BM_AgentRead(benchmark::State& state) {
  Setup& s = setup();
  const uint64_t in_flight = static_cast<uint64_t>(state.range(0));
  OpenCB open;
  s.agent->asyn_open_file("/big.dat", &open, nullptr, 10000, &s.address);
  {
    std::unique_lock<std::mutex> hold(open.m);
    open.cv.wait(hold, [&] { return open.done; });
  }
  Window w;
  uint64_t issued = 0;
  auto issue = [&] {
    const auto stamp = reinterpret_cast<void*>(static_cast<intptr_t>(Clock::now().time_since_epoch().count()));
    // Offsets wrap round the file: read number 63 starts at 63 MiB, number 64 at 0 again.
    s.agent->asyn_read_file(open.handle, uint64_t{issued++ % kChunks} * kChunk, kChunk, 1, 0, &w, 2, stamp, 60000,
                            &s.address);
  };
  for (uint64_t i = 0; i < in_flight; ++i) issue();
  uint64_t seen = 0;
  for (auto _ : state) {
    std::unique_lock<std::mutex> hold(w.m);
    // `seen` may lag behind `completed` when several reads finish together; the next iterations
    // then pass without sleeping.
    w.cv.wait(hold, [&] { return w.completed > seen; });
    ++seen;
    // Released before issuing, because the completion callback takes the same mutex.
    hold.unlock();
    issue();
  }
  {
    std::unique_lock<std::mutex> hold(w.m);
    // Drains the window before returning: the agent holds a pointer to `w`, which lives on this
    // stack frame.
    w.cv.wait(hold, [&] { return w.completed == issued; });
  }
  if (w.failed != 0) state.SkipWithError("a read failed");
  report(state, w.latencies_us);
}
BENCHMARK(BM_AgentRead)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();

// The same reads over plain blocking sockets: one socket per request in
// flight (the service answers each connection in order), all sent, then
// all read.
void BM_PlainSocketRead(benchmark::State& state) {
  Setup& s = setup();
  const int in_flight = static_cast<int>(state.range(0));
  std::vector<int> fds;
  uint64_t handle = 0;
  // The extra 4096 bytes leave room for the header and the fields that travel with the 1 MiB of
  // data.
  std::vector<uint8_t> reply(kChunk + 4096);
  for (int i = 0; i < in_flight; ++i) {
    const int fd = bench_wire::connect_loopback(s.base.service->tcp_port());
    if (fd < 0) {
      state.SkipWithError("connect");
      return;
    }
    fds.push_back(fd);
  }
  {
    FileOpenCmd open;
    open.path = "/big.dat";
    auto request = bytes_of(open);
    send(fds[0], request.data(), request.size(), 0);
    // A reply is a 32-byte header, whose first four bytes give the body length, followed by the
    // body. Both must be read in full, or the next reply on this socket would start in the wrong
    // place.
    read_full(fds[0], reply.data(), 32);
    uint32_t body = 0;
    std::memcpy(&body, reply.data(), 4);
    read_full(fds[0], reply.data() + 32, body);
    FileOpenCmd opened(SA_OPEN_FILE_RESP);
    XS_Buffer r(reply.data(), 32 + body);
    opened.unserialize(r);
    // The file is opened on the first socket only, and the reads on the other sockets use the same
    // handle.
    handle = opened.handles.empty() ? 0 : opened.handles[0];
  }
  std::vector<double> latencies;
  uint32_t chunk = 0;
  // One iteration is a whole round, so with 8 sockets it moves 8 MiB; compare with BM_AgentRead by
  // bytes per second, not by time per iteration.
  for (auto _ : state) {
    std::vector<Clock::time_point> sent(fds.size());
    for (size_t i = 0; i < fds.size(); ++i) {
      FileReadReq read;
      read.handle = handle;
      read.offset = uint64_t{chunk++ % kChunks} * kChunk;
      read.length = kChunk;
      read.cmd_id = chunk;
      auto request = bytes_of(read);
      sent[i] = Clock::now();
      send(fds[i], request.data(), request.size(), 0);
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      read_full(fds[i], reply.data(), 32);
      uint32_t body = 0;
      std::memcpy(&body, reply.data(), 4);
      read_full(fds[i], reply.data() + 32, body);
      // Replies are collected in socket order, so a later socket's latency includes the time spent
      // reading the earlier ones.
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[i]).count());
    }
  }
  for (int fd : fds) ::close(fd);
  report(state, latencies);
}
BENCHMARK(BM_PlainSocketRead)->Arg(1)->Arg(8)->Arg(32)->UseRealTime();

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of "VmRSS:"; stol passes over the blanks and stops at the unit, so
    // "VmRSS:  5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// What one open connection costs: open a channel of `connections` per group
// (three groups) to the service and read the resident memory and the
// descriptors before and after.
void BM_MemoryPerConnection(benchmark::State& state) {
  Setup& s = setup();
  const uint32_t per_group = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    AgentConfig::instance().m_tcp_connection_number = per_group;
    auto agent = std::make_unique<AsynBlockAgent>();
    agent->init(0, true, nullptr);
    // Measured after init, so what the agent allocates there is not charged to the connections.
    // The service object lives in this process, so memory it allocates for its ends is included.
    const long before = rss_kib();
    agent->init_remote_channel(&s.address);
    // Three groups, so an argument of 100 waits for 300 connections.
    const size_t wanted = size_t{per_group} * 3;
    while (agent->tcp_port().connection_count() < wanted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long after = rss_kib();
    state.counters["connections"] = static_cast<double>(wanted);
    state.counters["rss_kib_per_connection"] = static_cast<double>(after - before) / static_cast<double>(wanted);
    agent.reset();
  }
  // Restores the shared setting for whatever runs next.
  AgentConfig::instance().m_tcp_connection_number = kConnections;
}
// A single iteration, since a second could reuse memory freed by the first and show too little
// growth.
BENCHMARK(BM_MemoryPerConnection)->Arg(10)->Arg(100)->Iterations(1)->UseRealTime();

}  // namespace

// The last line: agent against plain sockets, 1 MiB reads, one in flight.
int main(int argc, char** argv) {
  // Both benchmarks get "bytes_per_second" from SetBytesProcessed in report(), so each must keep
  // calling it.
  return bench::run_with_median_ratio(argc, argv, "bytes_per_second", "BM_AgentRead/1", "BM_PlainSocketRead/1",
                                      "agent against plain sockets (1 MiB reads, 1 in flight)");
}
