// ZkNodes: the test rig's hand on the ZooKeeper test service (the CTest
// fixture's server, found through REPLAYER_ZK_ADDRESS): writes and removes
// node records under "/nodes_<cluster id>" and user records, as the
// cluster's storage services and the namespace provider would. Each test
// program takes a cluster id of its own (from its pid) so that programs
// sharing the server never meet. Its session authenticates with the
// cluster's credential, and what it creates outside "/nodes_" carries the
// restricted ACL, as the provider's own nodes do. Synchronous; one thread
// at a time.
#pragma once

#include <zookeeper/zookeeper.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/access/core/file_id.h"
#include "storage/access/core/node_pool.h"
#include "storage/access/node_record.h"
#include "storage/common/bootstrap_info.h"

namespace access_test {

// The server's address, or empty when the test runs without the fixture.
std::string zk_address();

// A bootstrap record naming the test server, with a non-zero server time.
BootstrapInfo test_bootstrap();

// A node record with id word 0 = `id_word0` (other words 0), number and
// storage address 127.0.0.1:`port`.
NodeRecord make_node(uint32_t id_word0, uint32_t number, uint16_t port);

// An id with word 0 = `word0` (other words 0).
inline Id128 id_of_word0(uint32_t word0) {
  Id128 id;
  id.set_word(0, word0);
  return id;
}

class ZkNodes {
 public:
  ZkNodes();  // connects; ok() says whether it did
  ~ZkNodes();
  bool ok() const { return zh_ != nullptr; }
  uint32_t cluster_id() const { return cluster_id_; }
  std::string nodes_path() const { return "/nodes_" + std::to_string(cluster_id_); }

  // Writes child `name` with `bytes` (creating or replacing it).
  bool put_child(const std::string& name, const void* bytes, size_t length);
  bool put_node(const std::string& name, const NodeRecord& record) { return put_child(name, &record, sizeof record); }
  bool remove_child(const std::string& name);
  // Any path (parents created); user records of 440 bytes.
  bool put(const std::string& path, const void* bytes, size_t length);
  bool get(const std::string& path, std::string& bytes);
  // A 440-byte user record with `used` and `total`.
  bool put_user(const std::string& path, uint64_t used, uint64_t total);
  bool user_values(const std::string& path, uint64_t& used, uint64_t& total);
  zhandle_t* handle() { return zh_; }

 private:
  ZkSession session_;
  zhandle_t* zh_ = nullptr;
  uint32_t cluster_id_;
};

// A ZooKeeper session without the cluster's credential, as another local
// user's client would open one; what it creates carries the open ACL.
// Synchronous; one thread at a time.
class OutsiderSession {
 public:
  explicit OutsiderSession(const std::string& address);  // connects; ok() says whether it did
  ~OutsiderSession();
  OutsiderSession(const OutsiderSession&) = delete;
  OutsiderSession& operator=(const OutsiderSession&) = delete;
  bool ok() const { return zh_ != nullptr; }
  // Creates `path` (missing parents first, empty) with `bytes`: ZOK, or the
  // first failing ZooKeeper code (ZNODEEXISTS for the last one).
  int create(const std::string& path, const void* bytes, size_t length);
  zhandle_t* handle() { return zh_; }

 private:
  struct Connected;
  std::unique_ptr<Connected> connected_;
  zhandle_t* zh_ = nullptr;
};

}  // namespace access_test
