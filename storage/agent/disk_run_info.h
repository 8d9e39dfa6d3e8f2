// DiskRunInfo: one disk of the storage service with its figures, as
// get_disk_run_infos hands them out (interface record, natural alignment).
#pragma once

#include <cstddef>
#include <cstdint>

struct DiskRunInfo {
  uint32_t disk_id;
  int32_t state;
  uint32_t read_iops;
  uint8_t zero12[4];
  uint64_t read_speed;
  uint32_t write_iops;
  uint8_t zero28[4];
  uint64_t write_speed;
  uint32_t aux_first;   // the service's detail value at byte 32, unchanged
  uint32_t aux_second;  // the service's detail value at byte 36, unchanged
  uint64_t total_bytes;
  uint64_t used_bytes;
};
static_assert(sizeof(DiskRunInfo) == 64);
static_assert(offsetof(DiskRunInfo, read_iops) == 8 && offsetof(DiskRunInfo, read_speed) == 16 &&
              offsetof(DiskRunInfo, write_iops) == 24 && offsetof(DiskRunInfo, write_speed) == 32 &&
              offsetof(DiskRunInfo, aux_first) == 40 && offsetof(DiskRunInfo, aux_second) == 44 &&
              offsetof(DiskRunInfo, total_bytes) == 48 && offsetof(DiskRunInfo, used_bytes) == 56);
