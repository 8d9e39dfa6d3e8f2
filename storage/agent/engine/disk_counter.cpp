/*
 * Resolves volume names to directories, keeps one meter per name for the process, and finds which
 * drive the cluster storage has. A figure request looks in the cache under the shared lock, and
 * only a miss takes the exclusive lock, where volume_path() and DiskMeter::open() run. The two
 * free functions touch no shared state: one reads the mapping file, the other checks a mount
 * folder whose path then serves as a cache name.
 */
#include "storage/agent/engine/disk_counter.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "base/markup/gm_markup_stl.h"
#include "storage/wire/agent_log.h"
#include "storage/wire/ss_roots.h"

std::string volume_path(const std::string& name) {
  if (name == "_total") return "/";
  // The test is for a lower-case 'c', so callers lower-case drive names first: "c:" gives the base
  // directory, "d:" gives <base>/d.
  if (name.size() == 2 && name[1] == ':') {
    const std::string base = ss_roots::base_dir();
    return name[0] == 'c' ? base : base + "/" + name[0];
  }
  return name;
}

DiskPerformCounter& DiskPerformCounter::instance() {
  static DiskPerformCounter* counters = new DiskPerformCounter;
  return *counters;
}

size_t DiskPerformCounter::size() const {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return counters_.size();
}

bool DiskPerformCounter::get_counter(const std::string& name, DiskInfo& info) {
  {
    std::shared_lock<std::shared_mutex> hold(lock_);
    auto found = counters_.find(name);
    if (found != counters_.end()) return found->second.measure(info);
  }
  std::unique_lock<std::shared_mutex> hold(lock_);
  // Another thread may have added the volume between the two locks, so the look-up is repeated
  // before a meter is opened.
  auto found = counters_.find(name);
  if (found == counters_.end()) {
    const auto scope = name == "_total" ? DiskMeter::Scope::every_disk : DiskMeter::Scope::own_device;
    std::optional<DiskMeter> meter = DiskMeter::open(volume_path(name), scope);
    if (!meter) {
      agent_log(3, "DiskPerformCounter::get_counter", "DiskPerformCounter::get_counter->new DiskCounter fail");
      return false;
    }
    // Measured before it is kept: a meter whose first measurement fails is dropped, and the next
    // request opens a new one.
    if (!meter->measure(info)) {
      agent_log(3, "DiskPerformCounter::get_counter", "DiskPerformCounter::get_counter->DiskCounter::get_disk_info fail");
      return false;
    }
    counters_.emplace(name, std::move(*meter));
    return true;
  }
  return found->second.measure(info);
}

bool get_volume_label(std::string& letter, const std::string& velfs_dir) {
  const std::string path = (velfs_dir.empty() ? ss_roots::velfs_dir() : velfs_dir) + "/mountvolset.cfg";
  GMMarkupSTL doc;
  if (!doc.load(path)) {
    agent_log(3, "get_volume_label", "parse_configure_file load configure file %s failed", path.c_str());
    return false;
  }
  doc.resetPos();
  // The two middle failures do not stop the search: a top-level "mapping"
  // is accepted too.
  if (!doc.findElem("setting")) agent_log(3, "get_volume_label", "parse_configure_file ResetPos failed");
  if (!doc.intoElem()) agent_log(3, "get_volume_label", "parse_configure_file IntoElem failed");
  if (!doc.findElem("mapping")) {
    agent_log(3, "get_volume_label", "parse_configure_file FindElem mapping failed");
    return false;
  }
  const std::string value = doc.getAttrib("letter");
  if (value.empty()) return false;
  letter = value;
  return true;
}

bool mnt_to_driver(const std::string& mount, std::string& volume) {
  struct stat st {};
  // Folds both failures into one code for the log: errno when stat fails, ENOTDIR when the path
  // exists but is no directory.
  const int error = ::stat(mount.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (error != 0) {
    agent_log(3, "mnt_to_driver", "stat of the mount folder %s fail with error %d ", mount.c_str(), error);
    return false;
  }
  volume = mount;
  while (volume.size() > 1 && volume.back() == '/') volume.pop_back();
  return true;
}
