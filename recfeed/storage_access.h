// IStorageAccess: the feed's only way to the recording's files.
//
// Four asynchronous file operations (open, read, close, list) plus start and
// stop. Every operation reports through its completion object exactly once
// (velfs_completions.h gives the contract: pointers valid only during the
// call, errors are storage error numbers); nothing is reported through a
// return value. Operations may be issued from any thread and concurrently;
// start and stop run on the controller's thread while nothing is in flight.
//
// Implementations: LocalDirStorage (local_storage.h) reads a directory tree
// on this machine; ClusterStorage (cluster_storage.h) forwards to the namespace
// provider (storage/provider/node_provider_api.h).
#pragma once

#include <cstdint>
#include <string>

#include "storage/common/velfs_completions.h"

namespace recfeed {

// Time-out every caller in the feed passes (ms).
inline constexpr uint32_t kStorageTimeoutMs = 60000;

class IStorageAccess {
 public:
  virtual ~IStorageAccess() = default;

  // Logs in with the login text "ip:port,user,password,1,0"; 0 or an error
  // number. On failure nothing is held.
  virtual int start(const std::string& login) = 0;
  // Releases what start acquired; harmless when start failed or never ran.
  virtual void stop() = 0;

  virtual void asyn_open_file(const std::string& path, IOpenFileNT* nt, uint64_t context,
                              uint32_t timeout_ms) = 0;
  virtual void asyn_read_file(uint64_t handle, uint64_t offset, uint32_t length, IReadFileNT* nt,
                              uint64_t context, uint32_t timeout_ms) = 0;
  virtual void asyn_close_file(uint64_t handle, ICloseFileNT* nt, uint64_t context,
                               uint32_t timeout_ms) = 0;
  virtual void asyn_list_dir(const std::string& path, IContentDirNT* nt, uint64_t context,
                             uint32_t timeout_ms) = 0;
};

}  // namespace recfeed
