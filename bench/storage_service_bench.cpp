// Read throughput of our storage service: 1 MiB reads over loopback TCP,
// against plain pread of the same file in the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/median_ratio.h"
#include "bench/wire_client.h"
#include "storage/wire/msg_data.h"
#include "storage/wire/msg_file.h"
#include "tools/storage-service/storage_service.h"

namespace {

using bench_wire::bytes_of;
using bench_wire::read_full;

// Starts one storage service on a temporary data folder and times 1 MiB reads of one file two
// ways: as requests over a single connection, and as direct reads from disk or page cache. Both
// benchmarks share the service and the file, which the first to run sets up and process exit
// removes. Each reports its byte rate, and main compares the two.
constexpr uint32_t kChunk = 1u << 20;
constexpr uint32_t kChunks = 64;  // a 64 MiB file, read round and round

struct Setup {
  Setup() {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/storage-bench-XXXXXX";
    dir = mkdtemp(pattern);
    setenv("REPLAYER_RUNTIME_DIR", (dir + "/rt").c_str(), 1);
    ServiceOptions options;
    options.data_dir = dir + "/data";
    options.readiness_events = false;
    plat::Error error;
    service = StorageService::start(options, error);
    path = dir + "/data/big.dat";
    // O_CREAT makes the file but no folder: the data folder must exist once the service has
    // started.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<uint8_t> block(kChunk, 0x5A);
    for (uint32_t i = 0; i < kChunks; ++i) (void)!::write(fd, block.data(), block.size());
    fsync(fd);
    ::close(fd);
  }
  ~Setup() {
    // The service goes first, so it is not running on a folder being deleted.
    service.reset();
    const std::string command = "rm -rf " + dir;
    (void)!system(command.c_str());
  }
  std::string dir;
  std::string path;
  std::unique_ptr<StorageService> service;
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_ServiceReadTcp(benchmark::State& state) {
  Setup& s = setup();
  const int fd = bench_wire::connect_loopback(s.service->tcp_port());
  if (fd < 0) {
    state.SkipWithError("connect");
    return;
  }
  FileOpenCmd open;
  open.path = "/big.dat";
  auto request = bytes_of(open);
  send(fd, request.data(), request.size(), 0);
  std::vector<uint8_t> reply(kChunk + 4096);
  // A reply is a 32-byte head, whose first four bytes give the length of the body after it.
  read_full(fd, reply.data(), 32);
  uint32_t body = 0;
  std::memcpy(&body, reply.data(), 4);
  read_full(fd, reply.data() + 32, body);
  FileOpenCmd opened(SA_OPEN_FILE_RESP);
  XS_Buffer r(reply.data(), 32 + body);
  opened.unserialize(r);
  if (opened.handles.empty() || opened.results[0] != 0) {
    state.SkipWithError("open");
    return;
  }
  uint32_t chunk = 0;
  for (auto _ : state) {
    FileReadReq read;
    read.handle = opened.handles[0];
    // Wraps after the last chunk: 63 reads at 63 MiB, 64 at 0 again. The increment happens here,
    // so the first read has cmd_id 1.
    read.offset = uint64_t{chunk++ % kChunks} * kChunk;
    read.length = kChunk;
    read.cmd_id = chunk;
    request = bytes_of(read);
    send(fd, request.data(), request.size(), 0);
    // The whole reply is drained, so the next head starts at the next unread byte.
    read_full(fd, reply.data(), 32);
    std::memcpy(&body, reply.data(), 4);
    read_full(fd, reply.data() + 32, body);
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
  ::close(fd);
}
// Wall time, because waiting on the socket uses no CPU time in this thread.
BENCHMARK(BM_ServiceReadTcp)->UseRealTime();

void BM_PlainPread(benchmark::State& state) {
  Setup& s = setup();
  const int fd = ::open(s.path.c_str(), O_RDONLY);
  std::vector<uint8_t> buffer(kChunk);
  uint32_t chunk = 0;
  for (auto _ : state) {
    const ssize_t n = pread(fd, buffer.data(), kChunk, static_cast<off_t>(uint64_t{chunk++ % kChunks} * kChunk));
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
  ::close(fd);
}
BENCHMARK(BM_PlainPread)->UseRealTime();

}  // namespace

// The last line: service against plain reads (1 MiB over TCP against pread).
int main(int argc, char** argv) {
  // SetBytesProcessed supplies bytes_per_second, so both benchmarks must call it.
  return bench::run_with_median_ratio(argc, argv, "bytes_per_second", "BM_ServiceReadTcp", "BM_PlainPread",
                                      "service against plain reads (1 MiB)");
}
