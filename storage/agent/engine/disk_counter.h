// Disk figures of one volume for the administration exports (sa_disk_*):
// space from statvfs, speed, operations, idle time and queue lengths from
// two samples of /proc/diskstats taken "block_agent.disk_sample" (15 ms)
// apart.
//
// A volume name is "_total" (every whole disk; space of "/"), a drive
// "x:" ("c:" is the file system of the service's base directory, other
// letters <base>/<letter>, see ss_roots.h) or a path (its file system).
// A file system whose device /proc/diskstats does not list (overlay, tmpfs)
// is measured on every whole disk.
//
// A figure that would divide by zero (no time between the samples, a file
// system without blocks or free space for the total) is -1.
//
// Thread-safety: every call from any thread; no state.
#pragma once

#include <cstdint>
#include <string>

struct DiskInfo {
  int32_t read_iops = 0;
  int32_t write_iops = 0;
  float idle_percent = 0;
  float read_speed = 0;   // bytes per second
  float write_speed = 0;  // bytes per second
  int32_t read_queue = 0;
  int32_t write_queue = 0;
  int32_t free_mb = 0;
  int32_t total_mb = 0;
};

// One sample of the counters of /proc/diskstats (summed over the devices
// measured).
struct DiskSample {
  uint64_t reads = 0, read_sectors = 0, read_ms = 0;
  uint64_t writes = 0, write_sectors = 0, write_ms = 0;
  uint64_t io_ms = 0;
};

// The figures from two samples `elapsed_ms` apart and the file system's
// free and total blocks of `block_size` bytes.
DiskInfo compute_disk_info(const DiskSample& first, const DiskSample& second, uint64_t elapsed_ms, uint64_t free_blocks,
                           uint64_t total_blocks, uint64_t block_size);

// The directory that volume `name` stands for.
std::string volume_path(const std::string& name);

// Measures volume `name`; false (logged) when it cannot be measured.
bool get_disk_info(const std::string& name, DiskInfo& info);
