// A storage service of ours for the storage benchmarks: its own temporary
// folder (also the runtime directory of the process), a file "big.dat" of
// `chunks` chunks of `chunk` bytes, removed with the folder at the end.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/storage-service/storage_service.h"

namespace bench_service {

struct BenchService {
  BenchService(ServiceOptions options, uint32_t chunks, uint32_t chunk) {
    char pattern[] = "/tmp/block-agent-bench-XXXXXX";
    dir = mkdtemp(pattern);
    setenv("REPLAYER_RUNTIME_DIR", (dir + "/rt").c_str(), 1);
    options.data_dir = dir + "/data";
    options.readiness_events = false;
    plat::Error error;
    service = StorageService::start(options, error);
    const int fd = ::open((dir + "/data/big.dat").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<uint8_t> block(chunk, 0x5A);
    for (uint32_t i = 0; i < chunks; ++i) (void)!::write(fd, block.data(), block.size());
    ::close(fd);
  }
  ~BenchService() {
    service.reset();
    const std::string command = "rm -rf " + dir;
    (void)!system(command.c_str());
  }
  std::string dir;
  std::unique_ptr<StorageService> service;
};

}  // namespace bench_service
