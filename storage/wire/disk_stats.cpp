/*
 * Measures a file system's space and the load on its disk by reading the kernel's counters twice
 * and turning the differences into rates. DiskMeter::open() resolves the path to a device number
 * once; measure() then reads the space, takes a sample() on each side of a sleep and hands both to
 * compute_disk_info(), which is pure arithmetic. A successful measurement therefore blocks its
 * caller for at least the sampling interval.
 */
#include "storage/wire/disk_stats.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/gmhelper/gm_interval.h"
#include "platform/clock.h"

namespace {

constexpr GMInterval kDiskSample{"block_agent.disk_sample", 15};

bool is_whole_disk(const std::string& name) {
  if (name.rfind("loop", 0) == 0 || name.rfind("ram", 0) == 0 || name.rfind("zram", 0) == 0) return false;
  // sysfs has a `partition` file only for partitions, so sda passes and sda1 does not. Counting
  // both would add the same transfers twice to the sum over all disks.
  return access(("/sys/class/block/" + name + "/partition").c_str(), F_OK) != 0;
}

}  // namespace

DiskInfo compute_disk_info(const DiskSample& a, const DiskSample& b, uint64_t elapsed_ms, uint64_t free_blocks,
                           uint64_t total_blocks, uint64_t block_size) {
  DiskInfo info;
  if (elapsed_ms == 0) {
    // Without elapsed time only the rates are unknown; the space figures below are still filled
    // in.
    info.read_iops = info.write_iops = info.read_queue = info.write_queue = -1;
    info.idle_percent = info.read_speed = info.write_speed = -1;
  } else {
    const double seconds = static_cast<double>(elapsed_ms) / 1000.0;
    // A counter that went backwards counts as no activity; the plain unsigned difference would
    // wrap to a huge number.
    auto delta = [](uint64_t x, uint64_t y) { return y >= x ? static_cast<double>(y - x) : 0.0; };
    // For example, 30 reads in 15 ms give 30 / 0.015 = 2000 per second.
    info.read_iops = static_cast<int32_t>(delta(a.reads, b.reads) / seconds);
    info.write_iops = static_cast<int32_t>(delta(a.writes, b.writes) / seconds);
    // The kernel counts these sectors in units of 512 bytes, whatever the disk's own sector size.
    info.read_speed = static_cast<float>(delta(a.read_sectors, b.read_sectors) * 512.0 / seconds);
    info.write_speed = static_cast<float>(delta(a.write_sectors, b.write_sectors) * 512.0 / seconds);
    // The counter adds up the time of the individual requests, so dividing by the elapsed time
    // gives the average number in flight: 45 ms of reads within 15 ms is 3. The cast drops
    // fractions, so an average below 1 shows as 0.
    info.read_queue = static_cast<int32_t>(delta(a.read_ms, b.read_ms) / static_cast<double>(elapsed_ms));
    info.write_queue = static_cast<int32_t>(delta(a.write_ms, b.write_ms) / static_cast<double>(elapsed_ms));
    // 6 busy milliseconds out of 15 leave 60 percent idle. The counters and the clock are not read
    // at the same instant, so the raw result can fall slightly below 0 and is clamped.
    double idle = 100.0 - delta(a.io_ms, b.io_ms) * 100.0 / static_cast<double>(elapsed_ms);
    info.idle_percent = static_cast<float>(idle < 0 ? 0 : idle > 100 ? 100 : idle);
  }
  const double free_mb = static_cast<double>(free_blocks) * static_cast<double>(block_size) / 1048576.0;
  info.free_mb = static_cast<int32_t>(free_mb);
  const double free_percent = total_blocks == 0 ? 0 : 100.0 * static_cast<double>(free_blocks) / static_cast<double>(total_blocks);
  // The total follows from the free space and its share, as the counters
  // report them; a full volume's share of 0 cannot give it, so its total
  // is read from the block count. -1 only when no total is known.
  if (free_percent > 0) {
    info.total_mb = static_cast<int32_t>(free_mb / free_percent * 100.0);
  } else {
    info.total_mb = total_blocks == 0 ? -1
                                      : static_cast<int32_t>(static_cast<double>(total_blocks) *
                                                             static_cast<double>(block_size) / 1048576.0);
  }
  return info;
}

std::optional<DiskMeter> DiskMeter::open(const std::string& path, Scope scope) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return DiskMeter(path, scope, major(st.st_dev), minor(st.st_dev));
}

// Sums the counters of the meter's device, or of every whole disk when so
// scoped or when the device is not listed.
bool DiskMeter::sample(DiskSample& out) const {
  std::ifstream in("/proc/diskstats");
  if (!in) return false;
  const bool all = scope_ == Scope::every_disk;
  DiskSample own, total;
  bool found = false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    unsigned ma = 0, mi = 0;
    std::string name;
    DiskSample s;
    uint64_t merged = 0, in_flight = 0;
    if (!(fields >> ma >> mi >> name >> s.reads >> merged >> s.read_sectors >> s.read_ms >> s.writes >> merged >>
          s.write_sectors >> s.write_ms >> in_flight >> s.io_ms)) {
      continue;
    }
    if (!all && ma == major_ && mi == minor_) {
      own = s;
      found = true;
    }
    if (is_whole_disk(name)) {
      total.reads += s.reads;
      total.read_sectors += s.read_sectors;
      total.read_ms += s.read_ms;
      total.writes += s.writes;
      total.write_sectors += s.write_sectors;
      total.write_ms += s.write_ms;
      // Busy times of several disks overlap, so their sum could exceed the elapsed time and force
      // the idle share to 0.
      total.io_ms = std::max(total.io_ms, s.io_ms);  // the busiest disk
    }
  }
  out = found ? own : total;
  return true;
}

bool DiskMeter::measure(DiskInfo& info, uint64_t* total_bytes, uint64_t* free_bytes) const {
  struct statvfs fs {};
  if (::statvfs(path_.c_str(), &fs) != 0) return false;
  DiskSample first, second;
  // The clock starts before the first sample, so the elapsed time covers the sleep and the reading
  // around it.
  const uint64_t begin = plat::monotonic_us();
  if (!sample(first)) return false;
  // At least a millisecond apart, even with the interval scaled down.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::max<uint64_t>(kDiskSample.ms(), 1)));
  if (!sample(second)) return false;
  const uint64_t elapsed_ms = (plat::monotonic_us() - begin) / 1000;
  info = compute_disk_info(first, second, elapsed_ms, fs.f_bavail, fs.f_blocks, fs.f_frsize);
  if (total_bytes != nullptr) *total_bytes = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
  if (free_bytes != nullptr) *free_bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  return true;
}
