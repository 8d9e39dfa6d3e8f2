// The storage service's fixed Windows folders as roots under one base
// directory that the agent and the service agree on:
//   "C:\ss_root\"          -> <base>/ss_root
//   "C:\ss_root\VelFS\"    -> <base>/ss_root/VelFS ("mountvolset.cfg")
//   "C:\ss_mnt\%u"         -> <base>/ss_mnt/<disk number>
//   bad-file report folder -> <base>/ss_root/badfilereport
// The base is $REPLAYER_SS_BASE when set, else the data directory
// (platform/dirs.h). Part of block_wire: the agent reads what the storage
// service writes there. Thread-safe, no state.
#pragma once

#include <cstdint>
#include <string>

namespace ss_roots {

// Without a trailing "/"; empty when no base can be found.
std::string base_dir();
std::string root_dir();
std::string report_dir();
std::string velfs_dir();
std::string mount_root();
std::string mount_dir(uint32_t disk);

}  // namespace ss_roots
