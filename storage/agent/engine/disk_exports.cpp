// The disk exports: figures of one volume, and the storage service's disks.
#include <mutex>
#include <new>

#include "storage/wire/agent_log.h"
#include "storage/agent/block_agent_api.h"
#include "storage/agent/engine/disk_counter.h"
#include "storage/agent/engine/disk_run_infos.h"
#include "storage/agent/engine/export_facade.h"
#include "storage/wire/msg_admin.h"
#include "storage/wire/ss_roots.h"

namespace {

constexpr uint32_t kStripedTimeoutMs = 20000;
// A call waits for the service at most this long; listing the disks gets a quarter of the time
// allowed for the cluster volume's figures.
constexpr uint32_t kRunInfoTimeoutMs = 5000;

// Lower-cases a drive name in place ("C:" -> "c:", "_TOTAL"); paths keep
// their case (Linux paths are case-sensitive).
void lower_volume(char* volume) {
  // Works in the caller's buffer, which must therefore be writable. An empty string passes through
  // unchanged.
  if (volume[0] == '/') return;
  for (char* c = volume; *c != 0; ++c) {
    if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
  }
}

void lower_text(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// The cluster storage's figures from the service's run information; with
// `per_disk`, idle time and queues of every disk as mounted.
bool get_stiped_storage_info(DiskInfo& info, bool per_disk, RunInfo& run) {
  // The facade is shared by the exports and stays alive, so no path here releases it.
  IStorageAccessAgent3_1* facade = create_agent();
  if (facade == nullptr) {
    agent_log(3, "get_stiped_storage_info", "get_stiped_storage_info ->create_agent fail");
    return false;
  }
  if (facade->get_run_info(&run, kStripedTimeoutMs, nullptr) != 0) {
    agent_log(3, "get_stiped_storage_info", "get_stiped_storage_info->get_run_info fail");
    return false;
  }
  // Space, speed and operation counts come straight from `run`; only idle time and queues need the
  // local meters below.
  if (!per_disk) return true;
  for (const DiskEntry& disk : run.disks) {
    const std::string mount = ss_roots::mount_dir(disk.disk_number);
    std::string volume;
    // A mount folder that is missing fails the whole call, whereas a folder that exists but can't
    // be measured is only logged and adds nothing to the sums.
    if (!mnt_to_driver(mount, volume)) {
      agent_log(3, "get_stiped_storage_info", "get_stiped_storage_info->mnt_to_driver %s fail", mount.c_str());
      return false;
    }
    DiskInfo one;
    if (DiskPerformCounter::instance().get_counter(volume, one)) {
      info.idle_percent += one.idle_percent;
      info.read_queue += one.read_queue;
      info.write_queue += one.write_queue;
    } else {
      agent_log(2, "get_stiped_storage_info", "sa_disk_space->get_counter %s fail", volume.c_str());
    }
  }
  // Every disk counts in the mean, measured or not.
  if (!run.disks.empty()) info.idle_percent /= static_cast<float>(run.disks.size());
  // Queues stay sums over the disks while idle time has become a mean: a sum of 160 over two disks
  // gives 80.
  return true;
}

enum class PerDisk { no, yes };

// The common start of the volume exports: fills `info` (plain volume) or
// `info` and `run` (cluster volume, `cluster` set).
bool measure(char* volume, const char* what, PerDisk per_disk, DiskInfo& info, RunInfo& run, bool& cluster) {
  if (volume == nullptr) return false;
  lower_volume(volume);
  const std::string name = volume;
  std::string label;
  // These two names are never the cluster volume, so the configuration file isn't read for them.
  if (name != "c:" && name != "_total") {
    if (!get_volume_label(label)) {
      agent_log(2, what, "sa_disk_xxx->init->get_volume_label fail");
      // Without a label the volume is treated as a plain one, so a missing configuration file does
      // not fail the call.
      label.clear();
    }
    lower_text(label);
  }
  // Both sides are lower-case by now, so a configured "X:" matches a request for "x:". The empty
  // test keeps an empty name from matching a missing label.
  cluster = !label.empty() && name == label;
  if (!cluster) {
    if (DiskPerformCounter::instance().get_counter(name, info)) return true;
    agent_log(3, what, "%s->get_counter(%s) fail", what, volume);
    return false;
  }
  if (get_stiped_storage_info(info, per_disk == PerDisk::yes, run)) return true;
  agent_log(3, what, "%s->get_stiped_storage_info fail", what);
  return false;
}

}  // namespace

extern "C" {

int32_t sa_disk_space(char* volume, int32_t* total_mb, int32_t* free_mb) {
  DiskInfo info;
  RunInfo run;
  bool cluster = false;
  // The output pointers are tested first, so a null one returns before `volume` is lower-cased or
  // anything is measured. On failure the outputs keep their old values. For the cluster, bytes
  // become megabytes by the shift: 5368709120 >> 20 is 5120.
  if (total_mb == nullptr || free_mb == nullptr || !measure(volume, "sa_disk_space", PerDisk::no, info, run, cluster)) {
    return -1;
  }
  *total_mb = cluster ? static_cast<int32_t>(run.total_bytes >> 20) : info.total_mb;
  *free_mb = cluster ? static_cast<int32_t>(run.free_bytes >> 20) : info.free_mb;
  return 0;
}

int32_t sa_disk_speed(char* volume, int32_t* write_mb_per_s, int32_t* read_mb_per_s) {
  DiskInfo info;
  RunInfo run;
  bool cluster = false;
  if (write_mb_per_s == nullptr || read_mb_per_s == nullptr ||
      !measure(volume, "sa_disk_speed", PerDisk::no, info, run, cluster)) {
    return -1;
  }
  // The service's speeds are passed on without scaling; only the local meter's figures are divided
  // by 1048576 below, so 3145728 becomes 3. A negative local speed is returned as -1, because the
  // division would otherwise turn a small negative value into 0.
  if (cluster) {
    *write_mb_per_s = static_cast<int32_t>(run.summary.total.write_speed);
    *read_mb_per_s = static_cast<int32_t>(run.summary.total.read_speed);
    return 0;
  }
  *write_mb_per_s = info.write_speed < 0 ? -1 : static_cast<int32_t>(info.write_speed / 1048576);
  *read_mb_per_s = info.read_speed < 0 ? -1 : static_cast<int32_t>(info.read_speed / 1048576);
  return 0;
}

int32_t sa_disk_iops(char* volume, int32_t* write_iops, int32_t* read_iops) {
  DiskInfo info;
  RunInfo run;
  bool cluster = false;
  if (write_iops == nullptr || read_iops == nullptr || !measure(volume, "sa_disk_iops", PerDisk::no, info, run, cluster)) {
    return -1;
  }
  *write_iops = cluster ? static_cast<int32_t>(run.summary.total.write_iops) : info.write_iops;
  *read_iops = cluster ? static_cast<int32_t>(run.summary.total.read_iops) : info.read_iops;
  return 0;
}

int32_t sa_disk_idle_percent(char* volume, int32_t* idle_percent) {
  DiskInfo info;
  RunInfo run;
  bool cluster = false;
  // Asks for the per-disk pass, which puts the cluster's mean into `info`, so both kinds of volume
  // are read from the same field. The cast drops the fraction: 79.9 becomes 79.
  if (idle_percent == nullptr || !measure(volume, "sa_disk_idle_percent", PerDisk::yes, info, run, cluster)) return -1;
  *idle_percent = static_cast<int32_t>(info.idle_percent);
  return 0;
}

int32_t sa_disk_queue(char* volume, int32_t* write_queue, int32_t* read_queue) {
  DiskInfo info;
  RunInfo run;
  bool cluster = false;
  // For the cluster volume the queues are totals over its measured disks, again delivered in
  // `info`.
  if (write_queue == nullptr || read_queue == nullptr ||
      !measure(volume, "sa_disk_queue", PerDisk::yes, info, run, cluster)) {
    return -1;
  }
  *write_queue = info.write_queue;
  *read_queue = info.read_queue;
  return 0;
}

// Returns an array that the caller gives back through release_disk_run_infos(). Without an `error`
// pointer nothing can be reported, so that is tested before all else; `count` is zeroed early so
// that later failures leave it at 0.
DiskRunInfo* get_disk_run_infos(int32_t* count, int32_t* error) {
  if (error == nullptr) return nullptr;
  if (count == nullptr) {
    *error = 22;
    return nullptr;
  }
  *count = 0;
  IStorageAccessAgent3_1* facade = create_agent();
  if (facade == nullptr) {
    *error = 300;
    return nullptr;
  }
  RunInfo run;
  *error = static_cast<int32_t>(facade->get_run_info(&run, kRunInfoTimeoutMs, nullptr));
  // A failing service call hands its own code to the caller unchanged.
  if (*error != 0) return nullptr;
  if (run.disks.empty()) {
    agent_log(3, "get_disk_run_infos", "逻辑错误，至少应该返回一个系统盘.");
    return nullptr;
  }
  // The trailing () zeroes the records, which fill_disk_run_infos() requires of its output. The
  // nothrow form turns lack of memory into an error code instead of an exception crossing the C
  // interface.
  auto* infos = new (std::nothrow) DiskRunInfo[run.disks.size()]();
  if (infos == nullptr) {
    *error = 12;
    return nullptr;
  }
  *count = static_cast<int32_t>(run.disks.size());
  // The count set above is the number of disk entries, not of records written: entries numbered 1,
  // 1, 2 give a count of 3 with the last record all zero.
  fill_disk_run_infos(run, infos);
  *error = 0;
  return infos;
}

// Must stay delete[] to match the array allocation above; null is accepted.
void release_disk_run_infos(DiskRunInfo* infos) { delete[] infos; }

}  // extern "C"
