/*
 * Builds the list of disks once, from numbered folders, and measures them afresh for each run
 * information request. Numbers and meters stay as the constructor left them, so lookups walk the
 * list without the lock. The state is the part that changes later, and it is read and written
 * under the mutex.
 */
#include "tools/storage-service/disk_set.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

namespace {

constexpr uint32_t kNoSuchDisk = 2;

// Saturates instead of casting directly, because converting an out-of-range double to an integer
// is undefined: -3 gives 0, 12.9 gives 12 and 5e9 gives 4294967295.
uint32_t clamp_u32(double value) {
  if (value <= 0) return 0;
  return value >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(value);
}

}  // namespace

DiskSet::DiskSet(const std::string& base, const std::string& data_dir) {
  const std::string mounts = base + "/ss_mnt";
  if (DIR* dir = ::opendir(mounts.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      const unsigned long number = std::strtoul(entry->d_name, &end, 10);
      // strtoul also accepts leading blanks and signs, so the first character must be a digit.
      // "12" passes, while "+5", "12a", ".." and "256" are skipped.
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || *end != 0 || number > 255) continue;
      const std::string path = mounts + "/" + entry->d_name;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      disks_.push_back(Disk{static_cast<uint8_t>(number), DiskMeter::open(path, DiskMeter::Scope::own_device)});
    }
    ::closedir(dir);
  }
  if (disks_.empty()) disks_.push_back(Disk{0, DiskMeter::open(data_dir, DiskMeter::Scope::own_device)});
  std::sort(disks_.begin(), disks_.end(), [](const Disk& a, const Disk& b) { return a.number < b.number; });
}

void DiskSet::fill_run_info(RunInfo& info) const {
  info.disks.clear();
  info.details.clear();
  info.total_bytes = info.free_bytes = 0;
  DiskDetailEntry& total = info.summary.total;
  total = DiskDetailEntry{};
  for (const Disk& disk : disks_) {
    DiskEntry entry;
    entry.disk_number = disk.number;
    {
      // Held just to copy the state, so the slow measurement below does not block replace() or
      // fail().
      std::lock_guard<std::mutex> hold(mutex_);
      entry.state = disk.state;
    }
    DiskDetailEntry detail;
    detail.disk_number = disk.number;
    DiskInfo figures;
    // A disk that cannot be measured keeps its place in both lists, with default speeds.
    if (disk.meter && disk.meter->measure(figures, &entry.total_bytes, &entry.free_bytes)) {
      detail.read_speed = clamp_u32(figures.read_speed);
      detail.write_speed = clamp_u32(figures.write_speed);
      detail.read_iops = clamp_u32(figures.read_iops);
      detail.write_iops = clamp_u32(figures.write_iops);
      detail.value32 = clamp_u32(figures.idle_percent);
      // Negative queue lengths count as 0, so -1 and 3 give 3. Adding as double avoids int
      // overflow.
      detail.value36 = clamp_u32(static_cast<double>(std::max(figures.read_queue, 0)) + std::max(figures.write_queue, 0));
    }
    info.total_bytes += entry.total_bytes;
    info.free_bytes += entry.free_bytes;
    total.read_speed += detail.read_speed;
    total.write_speed += detail.write_speed;
    total.read_iops += detail.read_iops;
    total.write_iops += detail.write_iops;
    total.value36 += detail.value36;
    info.disks.push_back(entry);
    info.details.push_back(detail);
  }
  info.summary.value0 = static_cast<uint32_t>(disks_.size());
}

DiskSet::Disk* DiskSet::find(uint32_t number) {
  for (Disk& disk : disks_) {
    if (disk.number == number) return &disk;
  }
  return nullptr;
}

uint32_t DiskSet::replace(uint32_t number) {
  Disk* disk = find(number);
  if (disk == nullptr) return kNoSuchDisk;
  std::lock_guard<std::mutex> hold(mutex_);
  disk->state = 0;
  return 0;
}

uint32_t DiskSet::make_normal(const std::vector<uint8_t>& numbers) {
  // Looks up the whole list before changing a state, which also lets the second loop use find()
  // without a null check.
  for (uint8_t number : numbers) {
    if (find(number) == nullptr) return kNoSuchDisk;
  }
  std::lock_guard<std::mutex> hold(mutex_);
  for (uint8_t number : numbers) find(number)->state = 0;
  return 0;
}

bool DiskSet::fail(uint32_t number) {
  Disk* disk = find(number);
  if (disk == nullptr) return false;
  std::lock_guard<std::mutex> hold(mutex_);
  disk->state = 1;
  return true;
}
