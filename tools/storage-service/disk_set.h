// DiskSet: the service's disks and their figures for the run information.
//
// The disks are the folders <base>/ss_mnt/<number> (numbers 0 to 255) that
// exist when the service starts; without any, the data directory is disk 0.
// Each disk has a state (0 normal, 1 failed). Figures come from the same
// counters the agent reads (storage/wire/disk_stats.h): per disk its
// space, speeds, operations per second, idle percentage (detail value at
// byte 32) and queue length (value at byte 36); the summary and the
// storage's capacity are the sums over the disks.
//
// Thread-safety: every call from any thread (states under one mutex).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storage/wire/disk_stats.h"
#include "storage/wire/msg_admin.h"

class DiskSet {
 public:
  DiskSet(const std::string& base, const std::string& data_dir);

  // Disks, summary and capacity into `info` (measured now: about 15 ms per
  // disk).
  void fill_run_info(RunInfo& info) const;
  // A replaced disk is normal again: 0, or 2 when no disk has that number.
  uint32_t replace(uint32_t number);
  // Marks the listed disks normal: 0, or 2 (nothing changed) when one of
  // them is unknown.
  uint32_t make_normal(const std::vector<uint8_t>& numbers);
  // Fault switch and tests: marks a disk failed; false when unknown.
  bool fail(uint32_t number);
  size_t size() const { return disks_.size(); }

 private:
  struct Disk {
    uint8_t number;
    std::optional<DiskMeter> meter;  // none: its folder could not be reached
    int8_t state = 0;                // guarded by mutex_
  };
  Disk* find(uint32_t number);

  mutable std::mutex mutex_;
  std::vector<Disk> disks_;  // the list is fixed at construction
};
