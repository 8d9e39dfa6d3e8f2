// Disk figures of one file system from the kernel's counters: space from
// statvfs, speed, operations, idle time and queue lengths from two samples
// of /proc/diskstats taken "block_agent.disk_sample" (15 ms) apart. Shared
// by the agent's volume exports and the storage service's run information,
// so both report a disk the same way.
//
// A file system whose device /proc/diskstats does not list (overlay, tmpfs)
// is measured on every whole disk. A figure that would divide by zero (no
// time between the samples, a file system without blocks or free space for
// the total) is -1.
//
// Thread-safety: DiskMeter is immutable after open(); measure() may run on
// several threads at once. The free functions have no state.
#pragma once

#include <cstdint>
#include <optional>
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

// The counters of one file system, resolved once: its directory and the
// device it lives on.
class DiskMeter {
 public:
  enum class Scope { own_device, every_disk };
  // Nothing (errno kept) when `path` cannot be reached.
  static std::optional<DiskMeter> open(const std::string& path, Scope scope);

  // Two samples and the file system's space now; false when
  // /proc/diskstats or the file system cannot be read. `free_bytes` and
  // `total_bytes`, when given, get the space in bytes.
  bool measure(DiskInfo& info, uint64_t* total_bytes = nullptr, uint64_t* free_bytes = nullptr) const;
  const std::string& path() const { return path_; }

 private:
  DiskMeter(std::string path, Scope scope, unsigned major_id, unsigned minor_id)
      : path_(std::move(path)), scope_(scope), major_(major_id), minor_(minor_id) {}
  bool sample(DiskSample& out) const;

  std::string path_;
  Scope scope_;
  unsigned major_, minor_;
};
