// The cluster of the provider's tests and of the recording feed's cluster
// test: a ZooKeeper server of the program's own (so the namespace starts
// empty), the meta server's bootstrap from tools/httpstub, our storage
// service (in this process) as the cluster's one storage node and the
// storage agent's synchronous facade. Needs HTTPSTUB_PATH and
// TEST_SERVICES_SCRIPT defined by the build.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/testing/temp_dir.h"
#include "storage/access/testing/storage_nodes.h"
#include "storage/access/testing/zk_nodes.h"
#include "storage/agent/block_agent_api.h"
#include "storage/provider/tests/own_zookeeper.h"
#include "storage/provider/tests/stub_server.h"

namespace provider_test {

using namespace access_test;

// One ZooKeeper server, meta server stub and storage node for the program,
// in a directory of /tmp that goes with it.
class Cluster {
 public:
  Cluster() {
    std::string pattern_dir = base_test::temp_dir_pattern("provider-tests");
    if (mkdtemp(pattern_dir.data()) == nullptr) return;
    dir_ = pattern_dir;
    if (provider_test::zk_service("start", dir_) != 0) return;
    zk_address_ = provider_test::use_zookeeper_of(dir_);
    const long long now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const std::string body = R"({"meta_node_list":[")" + zk_address_ +
                             R"("],"ip_mapping_list":[],"server_time":")" + std::to_string(now_ms) + R"("})";
    stub_ = std::make_unique<StubServer>(std::vector<std::string>{"--body", body});
    cfg_ = agent_config_dir();
    zk_ = std::make_unique<ZkNodes>();
    node_ = std::make_unique<StorageNode>();
    facade_ = create_storage_access_agent(true, cfg_.c_str());
  }
  ~Cluster() {
    if (facade_) destroy_storage_access_agent(facade_);
    node_.reset();
    zk_.reset();
    stub_.reset();
    if (dir_.empty()) return;
    provider_test::zk_service("stop", dir_);
    std::error_code ignored;  // a leftover directory in /tmp is no test's failure
    std::filesystem::remove_all(dir_, ignored);
  }
  bool ok() const {
    return !zk_address_.empty() && stub_ && stub_->port() != 0 && zk_ && zk_->ok() && node_ && node_->ok() &&
           facade_ != nullptr;
  }
  ZkNodes& zk() { return *zk_; }
  StorageNode& node() { return *node_; }
  IStorageAccessAgent3_1& facade() { return *facade_; }
  uint16_t meta_port() const { return stub_->port(); }
  const std::string& cfg() const { return cfg_; }
  // Ends the ZooKeeper server and starts it again on the same port and
  // data (sessions live on if it is back within their time-out); true
  // when both steps worked.
  bool halt_zookeeper() { return provider_test::zk_service("halt", dir_) == 0; }
  bool resume_zookeeper() { return provider_test::zk_service("resume", dir_) == 0; }

 private:
  std::string dir_;
  std::string zk_address_;
  std::unique_ptr<StubServer> stub_;
  std::string cfg_;
  std::unique_ptr<ZkNodes> zk_;
  std::unique_ptr<StorageNode> node_;
  IStorageAccessAgent3_1* facade_ = nullptr;
};

}  // namespace provider_test
