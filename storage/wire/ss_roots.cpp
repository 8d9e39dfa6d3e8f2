/*
 * Each path is built by appending to one base that is looked up again on every call, so a changed
 * environment variable takes effect at once.
 */
#include "storage/wire/ss_roots.h"

#include <cstdlib>

#include "platform/dirs.h"

namespace ss_roots {

std::string base_dir() {
  const char* configured = std::getenv("REPLAYER_SS_BASE");
  // A variable that is set but empty counts as unset.
  if (configured != nullptr && *configured != '\0') return configured;
  plat::Error error;
  return plat::data_dir(error);
}

std::string root_dir() { return base_dir() + "/ss_root"; }
std::string report_dir() { return root_dir() + "/badfilereport"; }
std::string velfs_dir() { return root_dir() + "/VelFS"; }
std::string mount_root() { return base_dir() + "/ss_mnt"; }
std::string mount_dir(uint32_t disk) { return mount_root() + "/" + std::to_string(disk); }

}  // namespace ss_roots
