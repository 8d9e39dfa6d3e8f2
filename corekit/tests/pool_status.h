// Test helper: runs XMemPool::get_status and parses what it prints.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "corekit/mempool/xmem_pool.h"

// The two vectors run in parallel: free[i] belongs to the bucket of sizes[i]. Totals that stay at
// -1 mean that no totals line was read.
struct PoolStatus {
  std::vector<unsigned> sizes;  // per bucket
  std::vector<unsigned> free;   // per bucket
  int allocs = -1;
  int deallocs = -1;
  int lines = 0;
};

inline PoolStatus read_pool_status() {
  testing::internal::CaptureStdout();
  XMemPool::get_status();
  std::string text = testing::internal::GetCapturedStdout();
  PoolStatus status;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    ++status.lines;
    unsigned size = 0, units = 0;
    long long mb = 0;
    unsigned long long total = 0;
    // A result of 3 means all three numbers were converted: "buf size 64,buf num 10 total size 0
    // MB" adds 64 to sizes and 10 to free. Other lines must match the totals format or the calling
    // test fails.
    if (std::sscanf(line.c_str(), "buf size %u,buf num %u total size %lld MB", &size, &units, &mb) == 3) {
      status.sizes.push_back(size);
      status.free.push_back(units);
    } else if (std::sscanf(line.c_str(), "alloc %d dealloc %d total buf size %llu MB", &status.allocs,
                           &status.deallocs, &total) != 3) {
      ADD_FAILURE() << "unexpected status line: " << line;
    }
  }
  return status;
}
