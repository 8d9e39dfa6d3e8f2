// Copies a recording tree from a local directory into the cluster file
// system through the namespace provider, byte for byte: the directories
// (missing parents made) and every regular file, written in 1 MiB pieces
// and closed. The provider must be logged in as the user whose home the
// recording goes to (the recording service's account, so the feed finds
// it where it looks).
//
// Nothing in the cluster is overwritten: a file that exists already stops
// the copy with an error, and files this copy made stay as they are. A
// failure names the file and the error. Calls wait for each answer on the
// calling thread (not from a provider completion). Symbolic links and
// other non-regular entries in the local tree are refused.
#pragma once

#include <cstdint>
#include <string>

#include "storage/provider/velfs_asyn_provider.h"

namespace recwriter {

struct ImportStats {
  uint64_t directories = 0;
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Copies `local_root` + `directory` to `directory` in the cluster
// ("/V2.0/265/777" style, a path starting with "/").
bool import_recording(IVelFSAsynProvider& provider, const std::string& local_root, const std::string& directory,
                      ImportStats& stats, std::string& error);

}  // namespace recwriter
