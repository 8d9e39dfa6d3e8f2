// Disk figures of one volume for the administration exports (sa_disk_*),
// and what the cluster volume needs: the drive of the mounted cluster
// storage ("mountvolset.cfg") and the folders the service's disks are
// mounted on.
//
// A volume name is "_total" (every whole disk; space of "/"), a drive
// "x:" ("c:" is the file system of the service's base directory, other
// letters <base>/<letter>, see ss_roots.h) or a path (its file system).
// The figures come from disk_stats.h.
//
// Thread-safety: every call from any thread. The counter cache takes its
// lock shared for look-ups and measuring, exclusive to add a volume.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "storage/wire/disk_stats.h"

// The directory that volume `name` stands for.
std::string volume_path(const std::string& name);

// The counters of every volume asked for so far, by volume name. A volume
// is resolved (its directory and device) on its first request and kept for
// the process's life; one that cannot be resolved is not kept, so the next
// request tries again.
class DiskPerformCounter {
 public:
  static DiskPerformCounter& instance();  // made on first use, never freed
  // Measures volume `name`; false (logged) when it cannot be measured.
  bool get_counter(const std::string& name, DiskInfo& info);
  // Volumes resolved so far.
  size_t size() const;

 private:
  mutable std::shared_mutex lock_;
  std::map<std::string, DiskMeter> counters_;  // guarded by lock_
};

// The drive of the mounted cluster storage: attribute "letter" of the first
// "mapping" in "mountvolset.cfg" of `velfs_dir` (ss_roots::velfs_dir()
// when empty); false (logged) when there is none.
bool get_volume_label(std::string& letter, const std::string& velfs_dir = {});

// The volume name a disk's mount folder is measured under: the folder
// itself (without a trailing "/") once it is a directory; false (logged)
// when it is not.
bool mnt_to_driver(const std::string& mount, std::string& volume);
