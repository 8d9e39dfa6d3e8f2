// Storage nodes for the cluster libraries' tests: our storage service
// running in this process on a loopback port, each on its own temporary
// data directory, a "block_agent.cfg" that points the real storage agent at
// TCP (and starts no service of its own), and a helper that stores a
// cluster file on a node where the store-directory rule puts it, through
// the agent's synchronous facade, with the inline attributes a cluster
// writer gives it (update time and copy count).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "storage/access/node_record.h"
#include "storage/agent/storage_access_agent_intf.h"
#include "tools/storage-service/storage_service.h"

namespace access_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets REPLAYER_RUNTIME_DIR to a private folder of this test program and
// writes a block_agent.cfg (TCP, `connections` per group) into a folder of
// its own; returns that folder (lives for the program).
const std::string& agent_config_dir(uint32_t connections = 2);

class StorageNode {
 public:
  StorageNode();
  ~StorageNode();
  bool ok() const { return service_ != nullptr; }
  uint16_t port() const { return port_; }
  GMAddrEx address() const;
  // The service's data root on disk (service paths are below it).
  std::string data_dir() const { return dir_.path() + "/data"; }
  // Requests the service has handled.
  uint64_t requests() const { return service_ ? service_->requests() : 0; }
  // The node's record with id word 0 = `id_word0`.
  NodeRecord record(uint32_t id_word0, uint32_t number) const;
  // Ends the service (its connections drop); idempotent.
  void kill();
  // After kill(): a new service on the same port and data, as a restarted
  // node's; true when it listens again.
  bool revive();

 private:
  ServiceOptions options() const;
  TempDir dir_;
  std::unique_ptr<StorageService> service_;
  uint16_t port_ = 0;
};

// `size` bytes of a fixed pseudo-random pattern chosen by `seed`.
std::string pattern_bytes(size_t size, uint32_t seed);

// Stores `data` as the cluster file `name` on the node at `address`
// ("/cluster" + its store path, directories made as needed) with update
// time `update_time` and copy count `copies`. 0 or the agent's error.
uint32_t put_cluster_file(IStorageAccessAgent3_1& agent, const GMAddrEx& address, const std::string& name,
                          const std::string& data, uint64_t update_time, uint8_t copies);

}  // namespace access_test
