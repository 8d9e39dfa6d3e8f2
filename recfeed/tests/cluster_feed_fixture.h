// The feed's cluster for its cluster tests: the provider tests' cluster
// (a ZooKeeper server of the program's own, the meta server's bootstrap,
// our storage service) with the namespace's fixed nodes made by root's
// first login and the recording service's account added as an
// administrator's tool would. One cluster per test program.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "storage/provider/node_provider_api.h"
#include "storage/provider/ns_records.h"
#include "storage/provider/tests/cluster_rig.h"

namespace recfeed_test {

inline constexpr char kClusterRootPassword[] = "root-pw-cluster-feed";
inline constexpr char kServiceUser[] = "recsvc";
inline constexpr char kServicePassword[] = "recsvc-pw";

class ClusterFeedFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("REPLAYER_ROOT_INITIAL_PASSWORD", kClusterRootPassword, 1);
    cluster_ = new provider_test::Cluster();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(cluster_->ok()) << "cluster services did not start";
    const NodeRecord record = cluster_->node().record(0x40000000, 1);
    ASSERT_TRUE(cluster_->zk().put("/nodes_1/node-a", &record, sizeof record));
    IVelFSAsynProvider* root = nullptr;
    ASSERT_EQ(create_velfs_asyn_provider(login("root", kClusterRootPassword).c_str(), &root,
                                         cluster_->cfg().c_str()),
              0);
    destroy_velfs_asyn_provider(root);
    // An older tool's record: the password in clear (the first login
    // stores it hashed).
    UserRecord user;
    std::strncpy(user.password, kServicePassword, sizeof user.password - 1);
    user.quota = ~uint64_t{0};
    ASSERT_TRUE(cluster_->zk().put(std::string("/sys/users/") + kServiceUser, &user, sizeof user));
    NamespaceRecord home;
    std::strncpy(home.owner, kServiceUser, sizeof home.owner - 1);
    ASSERT_TRUE(cluster_->zk().put(std::string("/homed/") + kServiceUser + "d", &home, sizeof home));
  }
  static std::string login(const std::string& user, const std::string& password) {
    return "127.0.0.1:" + std::to_string(cluster_->meta_port()) + "," + user + "," + password + ",1,0";
  }
  static provider_test::Cluster* cluster_;
};
inline provider_test::Cluster* ClusterFeedFixture::cluster_ = nullptr;

}  // namespace recfeed_test
