// The test rig of the provider's tests: the cluster of cluster_rig.h, a
// recorder of the read-side completions and the fixture that logs users in
// and places namespace records directly.
#pragma once

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>

#include "storage/common/sa_error.h"
#include "storage/provider/node_provider.h"
#include "storage/provider/tests/cluster_rig.h"

namespace provider_test {

using namespace access_test;

inline constexpr char kRootPassword[] = "rootpw-for-tests";


// Completion recorder for one call of each kind.
class Rec : public IOpenFileNT, public IReadFileNT, public ICloseFileNT, public IContentDirNT {
 public:
  Rec() = default;
  // A copy of what an answered call recorded.
  Rec(Rec& other)
      : error(other.error),
        path(other.path),
        handle(other.handle),
        block_size(other.block_size),
        offset(other.offset),
        data(other.data),
        listing(other.listing),
        calls_(other.calls()) {}
  void on_open_file(int ret, const char* path, uint64_t handle, unsigned block_size, uint64_t) override {
    settle([&] {
      error = ret;
      this->path = path != nullptr ? path : "";
      this->handle = handle;
      this->block_size = block_size;
    });
  }
  void on_read_file(int ret, uint64_t handle, const char* data, uint64_t offset, unsigned, unsigned resp_len,
                    uint64_t) override {
    settle([&] {
      error = ret;
      this->handle = handle;
      this->offset = offset;
      this->data.assign(data != nullptr ? data : "", data != nullptr ? resp_len : 0);
    });
  }
  void on_close_file(int ret, uint64_t handle, uint64_t) override {
    settle([&] {
      error = ret;
      this->handle = handle;
    });
  }
  void on_list_dir(int ret, const char* path, const VLDirContent* content, uint64_t) override {
    settle([&] {
      error = ret;
      this->path = path != nullptr ? path : "";
      listing = *content;
    });
  }
  // Whether the answer came, within a safety net of 120 s (not a measured
  // time); a test failure when it did not.
  bool wait() {
    std::unique_lock lock(mutex_);
    if (cv_.wait_for(lock, std::chrono::seconds(120), [&] { return calls_ > 0; })) return true;
    ADD_FAILURE() << "the provider never answered";
    return false;
  }
  // Answered before the issuing call returned.
  bool settled() {
    std::lock_guard lock(mutex_);
    return calls_ > 0;
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  int error = -1;
  std::string path;
  uint64_t handle = 0;
  unsigned block_size = 0;
  uint64_t offset = 0;
  std::string data;
  VLDirContent listing;

 private:
  template <typename F>
  void settle(F fill) {
    std::lock_guard lock(mutex_);
    fill();
    ++calls_;
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  int calls_ = 0;
};

// The program's one cluster (set up by the test environment of node_provider_test.cpp).
inline Cluster* g_cluster = nullptr;

// Makes the program's cluster; each test program registers it once.
class ClusterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { g_cluster = new Cluster(); }
  void TearDown() override {
    delete g_cluster;
    g_cluster = nullptr;
  }
};
class Provider : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(g_cluster, nullptr);
    ASSERT_TRUE(g_cluster->ok()) << "cluster services did not start";
    const NodeRecord record = g_cluster->node().record(0x40000000, 1);
    ASSERT_TRUE(zk().put("/nodes_1/node-a", &record, sizeof record));
    // The namespace's fixed nodes and the users of these tests, once.
    static bool prepared = false;
    if (!prepared) {
      NodeProvider root;
      ASSERT_EQ(root.start(args("root", kRootPassword)), 0);
      root.stop();
      add_user("alice", "alice-pw", /*hashed=*/true);
      add_user("bob", "bob-pw", true);
      prepared = true;
    }
  }

  static ZkNodes& zk() { return g_cluster->zk(); }

  static NodeProvider::StartArgs args(const std::string& user, const std::string& password,
                                      bool relative_paths = true) {
    NodeProvider::StartArgs a;
    a.host = "127.0.0.1";
    a.port = g_cluster->meta_port();
    a.user = user;
    a.password = password;
    a.relative_paths = relative_paths;
    a.config_dir = g_cluster->cfg();
    a.mapped = false;
    a.root_initial_password = kRootPassword;
    return a;
  }

  // A user record (used 0) and the user's home; `quota` all ones: no limit.
  static void add_user(const std::string& name, const std::string& password, bool hashed,
                       uint64_t quota = ~uint64_t{0}) {
    UserRecord user;
    if (hashed) {
      ASSERT_TRUE(ns::set_password(user, password));
    } else {
      ns::put_text(user.password, sizeof user.password, password);
    }
    user.quota = quota;
    ASSERT_TRUE(zk().put("/sys/users/" + name, &user, sizeof user));
    put_dir("/homed/" + name + "d", name);
  }

  static void put_dir(const std::string& node, const std::string& owner, uint32_t mode = 0770) {
    const NamespaceRecord dir = ns::directory_record(owner, mode);
    ASSERT_TRUE(zk().put(node, &dir, sizeof dir));
  }
  // A file record at `node` (a node name) whose contents are `cluster_name`;
  // with `data`, the contents are stored on the storage node.
  static void put_file(const std::string& node, const std::string& owner, const std::string& cluster_name,
                       const std::string* data, uint32_t mode = 0770, uint8_t kind = NamespaceRecord::kFile) {
    NamespaceRecord file;
    file.kind = kind;
    file.mode = mode;
    ns::put_text(file.target, sizeof file.target, cluster_name);
    ns::put_text(file.owner, sizeof file.owner, owner);
    file.create_time = 1700000000;
    ASSERT_TRUE(zk().put(node, &file, sizeof file));
    if (data != nullptr) {
      ASSERT_EQ(put_cluster_file(g_cluster->facade(), g_cluster->node().address(), cluster_name, *data,
                                 1700000000000, 1),
                0u);
    }
  }
  static void put_dir_link(const std::string& node, const std::string& owner, const std::string& target) {
    NamespaceRecord link = ns::directory_record(owner);
    link.kind = NamespaceRecord::kLink;
    ns::put_text(link.target, sizeof link.target, target);
    ASSERT_TRUE(zk().put(node, &link, sizeof link));
  }

  static Rec open(NodeProvider& p, const std::string& path, int32_t access = 1) {
    Rec r;
    p.asyn_open_file(path.c_str(), access, &r, 7, 20000);
    r.wait();
    return r;
  }
  static std::string read_all(NodeProvider& p, uint64_t handle, int& last_error) {
    std::string back;
    for (uint64_t offset = 0;; offset += 1u << 20) {
      Rec r;
      p.asyn_read_file(handle, offset, 1u << 20, &r, 0, true, 2, false, 9, 20000);
      r.wait();
      last_error = r.error;
      back += r.data;
      if (r.error != 0) break;
    }
    return back;
  }
  static Rec list(NodeProvider& p, const std::string& path) {
    Rec r;
    p.asyn_list_dir(path.c_str(), &r, 5, 20000);
    r.wait();
    return r;
  }
};

}  // namespace provider_test
