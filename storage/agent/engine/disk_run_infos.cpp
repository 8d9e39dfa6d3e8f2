/*
 * Joins the disk entries and detail entries of one run information by disk number, collecting them
 * in an ordered map that is then copied to the output.
 */
#include "storage/agent/engine/disk_run_infos.h"

#include <map>

#include "storage/wire/agent_log.h"

size_t fill_disk_run_infos(const RunInfo& run, DiskRunInfo* out) {
  std::map<uint32_t, DiskRunInfo> by_number;
  for (const DiskEntry& disk : run.disks) {
    DiskRunInfo info{};
    info.disk_id = disk.disk_number;
    info.state = disk.state;
    info.total_bytes = disk.total_bytes;
    // Reports 0 when more is free than the total: 100 total and 30 free give 70, 100 and 120 give
    // 0.
    info.used_bytes = disk.total_bytes > disk.free_bytes ? disk.total_bytes - disk.free_bytes : 0;
    by_number[disk.disk_number] = info;
  }
  for (const DiskDetailEntry& detail : run.details) {
    auto found = by_number.find(detail.disk_number);
    if (found == by_number.end()) {
      agent_log(3, "get_disk_run_infos", "don't find %u in disk info", static_cast<unsigned>(detail.disk_number));
      continue;
    }
    DiskRunInfo& info = found->second;
    // When details repeat a number, the last one's figures remain.
    info.read_iops = detail.read_iops;
    info.read_speed = detail.read_speed;
    info.write_iops = detail.write_iops;
    info.write_speed = detail.write_speed;
    info.aux_first = detail.value32;
    info.aux_second = detail.value36;
  }
  size_t written = 0;
  for (const auto& [number, info] : by_number) out[written++] = info;
  return written;
}
