// End to end: node records in the real ZooKeeper test service, two of our
// storage services as the nodes, the real storage agent, and a file stored
// on both where the store-directory rule puts it; read back through the
// manager, also when one service dies in the middle of the read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <iterator>
#include <thread>

#include "storage/access/core/manager.h"
#include "storage/access/testing/recorders.h"
#include "storage/access/testing/storage_nodes.h"
#include "storage/access/testing/zk_nodes.h"
#include "storage/agent/block_agent_api.h"

namespace {

using namespace access_test;

constexpr uint32_t kPiece = 1u << 20;

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(zk_address().empty()) << "REPLAYER_ZK_ADDRESS is not set: run under scripts/with-services.sh";
    ASSERT_TRUE(zk_.ok());
    ASSERT_TRUE(a_.ok() && b_.ok());
    cfg_ = agent_config_dir();
    ASSERT_TRUE(zk_.put_node("node-a", a_.record(0x40000000, 1)));
    ASSERT_TRUE(zk_.put_node("node-b", b_.record(0xC0000000, 2)));
    facade_ = create_storage_access_agent(true, cfg_.c_str());
    ASSERT_NE(facade_, nullptr);
    manager_ = std::make_unique<Manager>();
    const BootstrapInfo info = test_bootstrap();
    ASSERT_TRUE(manager_->start(zk_.cluster_id(), &info, 20000, cfg_.c_str(), false));
  }
  void TearDown() override {
    if (manager_) manager_->stop();
    manager_.reset();
    if (facade_) destroy_storage_access_agent(facade_);
  }
  void store_on_both(const std::string& name, const std::string& data) {
    ASSERT_EQ(put_cluster_file(*facade_, a_.address(), name, data, 1700000000000, 2), 0u);
    ASSERT_EQ(put_cluster_file(*facade_, b_.address(), name, data, 1700000000000, 2), 0u);
  }
  uint64_t open(const std::string& name) {
    OpenRec open;
    manager_->asyn_open_file(nullptr, name.c_str(), 4, &open, 2, 0, 20000);
    EXPECT_EQ(open.error, 0u);
    return open.handle;
  }
  // Creates `name` with two copies and opens it for writing into `created`.
  void create_for_writing(const std::string& name, OpenRec& created) {
    CreateRec made;
    manager_->asyn_create_file(name.c_str(), &made, nullptr, 3, 0, 2, 0, 20000);
    ASSERT_TRUE(made.a.wait());
    ASSERT_EQ(made.error, 0u);
    manager_->asyn_open_file(nullptr, name.c_str(), 2, &created, 2, 0, 20000);
    ASSERT_TRUE(created.a.wait());
    ASSERT_EQ(created.error, 0u);
  }
  // Reads [offset, offset + length) through the manager.
  ReadRec* read(uint64_t handle, uint64_t offset, uint32_t length) {
    reads_.push_back(std::make_unique<ReadRec>());
    manager_->asyn_read_file(handle, offset, length, reads_.back().get(), true, 0, 1, false, offset, 20000);
    EXPECT_TRUE(reads_.back()->a.wait());
    return reads_.back().get();
  }
  std::vector<uint16_t> access_order(const std::string& name) {
    std::string store;
    Id128 id;
    EXPECT_TRUE(get_store_path(name, store, id));
    AccessNodesRec nodes;
    manager_->items().asyn_get_access_nodes(zk_.cluster_id(), store, id, &nodes);
    EXPECT_TRUE(nodes.a.wait());
    std::vector<uint16_t> ports;
    for (const NodeRecord& n : nodes.lists.at(0)) ports.push_back(n.storage_address.port);
    return ports;
  }

  ZkNodes zk_;
  StorageNode a_, b_;
  std::string cfg_;
  IStorageAccessAgent3_1* facade_ = nullptr;
  std::unique_ptr<Manager> manager_;
  std::vector<std::unique_ptr<ReadRec>> reads_;
};

TEST_F(EndToEnd, FileStoredByTheRuleIsReadBackWhole) {
  const std::string name = "/recordings/42/7_1_0/3.data";
  const std::string data = pattern_bytes(3 * kPiece + 123, 1);
  store_on_both(name, data);

  // On disk where the store-directory rule says.
  std::string store;
  Id128 id;
  EXPECT_TRUE(get_store_path(name, store, id));
  struct stat info{};
  ASSERT_EQ(stat((a_.data_dir() + cluster_path(store)).c_str(), &info), 0) << cluster_path(store);
  EXPECT_EQ(static_cast<uint64_t>(info.st_size), data.size());

  LenRec len;
  manager_->asyn_get_file_len(name.c_str(), &len, 0, 20000);
  ASSERT_TRUE(len.a.wait());
  EXPECT_EQ(len.error, 0u);
  EXPECT_EQ(len.length, data.size());

  const uint64_t handle = open(name);
  std::string back;
  for (uint64_t offset = 0;; offset += kPiece) {
    ReadRec* r = read(handle, offset, kPiece);
    ASSERT_TRUE(r->error == 0 || r->error == 302) << r->error;
    back += r->data;
    if (r->error == 302) break;
  }
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
  CloseRec close;
  manager_->asyn_close_file(handle, &close, 0);
  EXPECT_EQ(close.error, 0u);

  LenRec missing;
  manager_->asyn_get_file_len("/recordings/none.data", &missing, 0, 20000);
  ASSERT_TRUE(missing.a.wait());
  EXPECT_EQ(missing.error, 2u);
}

TEST_F(EndToEnd, ServiceKilledMidReadTheOtherNodeFinishesIt) {
  const std::string name = "/recordings/42/7_1_0/4.data";
  const std::string data = pattern_bytes(4 * kPiece, 2);
  store_on_both(name, data);
  const uint64_t handle = open(name);
  const auto order = access_order(name);
  ASSERT_EQ(order.size(), 2u);

  StorageNode& first = order[0] == a_.port() ? a_ : b_;
  const uint64_t served = first.requests();
  std::string back = read(handle, 0, kPiece)->data;
  ASSERT_EQ(back.size(), kPiece);
  ASSERT_GT(first.requests(), served);  // the read was served by the first node
  first.kill();
  for (uint64_t offset = kPiece; offset < data.size(); offset += kPiece) {
    ReadRec* r = read(handle, offset, kPiece);
    ASSERT_EQ(r->error, 0u) << "at " << offset;
    back += r->data;
  }
  EXPECT_TRUE(back == data);
}

// Creation with two copies puts the file on both services; deleting it
// removes both.
TEST_F(EndToEnd, CreatedWithTwoCopiesIsOnBothAndDeletesFromBoth) {
  const std::string name = "/recordings/42/7_1_0/6.data";
  CreateRec made;
  manager_->asyn_create_file(name.c_str(), &made, nullptr, 3, 0, 2, 0, 20000);
  ASSERT_TRUE(made.a.wait());
  ASSERT_EQ(made.error, 0u);
  std::string store;
  Id128 id;
  EXPECT_TRUE(get_store_path(name, store, id));
  for (StorageNode* node : {&a_, &b_}) {
    struct stat info{};
    EXPECT_EQ(stat((node->data_dir() + cluster_path(store)).c_str(), &info), 0) << node->port();
  }
  CreateRec again;
  manager_->asyn_create_file(name.c_str(), &again, nullptr, 3, 0, 2, 0, 20000);
  ASSERT_TRUE(again.a.wait());
  EXPECT_EQ(again.error, 17u);

  DeleteRec deleted;
  manager_->asyn_delete_file(nullptr, name.c_str(), &deleted, 0, 0, 20000);
  ASSERT_TRUE(deleted.a.wait());
  EXPECT_EQ(deleted.error, 0u);
  for (StorageNode* node : {&a_, &b_}) {
    struct stat info{};
    EXPECT_NE(stat((node->data_dir() + cluster_path(store)).c_str(), &info), 0) << node->port();
  }
}

// 20 MiB with two copies through the cluster writer (four writes in
// flight, each a piece in two buffers): the first target passes every
// write on to the second, so both services hold the whole file; read back
// identical, deleted from both.
TEST_F(EndToEnd, WrittenWithTwoCopiesIsOnBothReadsBackAndDeletes) {
  const std::string name = "/recordings/42/7_1_0/5.data";
  const std::string data = pattern_bytes(20 * kPiece, 3);
  OpenRec created;
  create_for_writing(name, created);
  constexpr size_t kInFlight = 4;
  for (size_t first = 0; first < 20; first += kInFlight) {
    std::vector<std::unique_ptr<WriteRec>> recs;
    std::vector<std::array<ClusterBufferRecord, 2>> lists(kInFlight);
    for (size_t i = first; i < first + kInFlight; ++i) {
      const char* piece = data.data() + i * kPiece;
      lists[i - first] = {ClusterBufferRecord{kPiece / 2, piece}, ClusterBufferRecord{kPiece / 2, piece + kPiece / 2}};
      recs.push_back(std::make_unique<WriteRec>());
      manager_->asyn_write_file_2(created.handle, i * kPiece, lists[i - first].data(), 2, recs.back().get(), 0,
                                  20000);
    }
    for (auto& r : recs) {
      ASSERT_TRUE(r->a.wait());
      ASSERT_EQ(r->error, 0u);
      EXPECT_EQ(r->written, kPiece);
    }
  }
  CloseRec closed;
  manager_->asyn_close_file(created.handle, &closed, 0);
  EXPECT_EQ(closed.error, 0u);
  std::string store;
  Id128 id;
  EXPECT_TRUE(get_store_path(name, store, id));
  for (StorageNode* node : {&a_, &b_}) {
    std::ifstream file(node->data_dir() + cluster_path(store), std::ios::binary);
    const std::string copy((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(copy.size(), data.size()) << node->port();
    EXPECT_TRUE(copy == data) << node->port();
  }

  const uint64_t handle = open(name);
  std::string back;
  for (uint64_t offset = 0; offset < data.size(); offset += kPiece) {
    ReadRec* r = read(handle, offset, kPiece);
    ASSERT_EQ(r->error, 0u) << "at " << offset;
    back += r->data;
  }
  EXPECT_TRUE(back == data);
  CloseRec close_read;
  manager_->asyn_close_file(handle, &close_read, 0);

  DeleteRec deleted;
  manager_->asyn_delete_file(nullptr, name.c_str(), &deleted, 0, 0, 20000);
  ASSERT_TRUE(deleted.a.wait());
  EXPECT_EQ(deleted.error, 0u);
  LenRec gone;
  manager_->asyn_get_file_len(name.c_str(), &gone, 0, 20000);
  ASSERT_TRUE(gone.a.wait());
  EXPECT_EQ(gone.error, 2u);
  for (StorageNode* node : {&a_, &b_}) {
    struct stat info{};
    EXPECT_NE(stat((node->data_dir() + cluster_path(store)).c_str(), &info), 0) << node->port();
  }
}

// The proxy of every write (the first target) goes away in the middle of a
// recording and comes back: the write in between went through the other
// node only, so the proxy's copy is older. A reader that comes afterwards
// (another client, with nothing cached) must never be served those older
// bytes as current.
TEST_F(EndToEnd, CopyThatMissedAWriteIsNeverReadAsCurrent) {
  const std::string name = "/recordings/42/7_1_0/8.data";
  const std::string before = pattern_bytes(kPiece, 7);
  const std::string after = pattern_bytes(kPiece, 8);
  OpenRec created;
  create_for_writing(name, created);
  auto write_at = [&](uint64_t offset, const std::string& data) {
    WriteRec rec;
    const ClusterBufferRecord list{static_cast<uint32_t>(data.size()), data.data()};
    manager_->asyn_write_file_2(created.handle, offset, &list, 1, &rec, 0, 20000);
    EXPECT_TRUE(rec.a.wait());
    return rec.error;
  };
  ASSERT_EQ(write_at(0, before), 0u);
  const uint16_t proxy_port = manager_->get_file_writer(created.handle)->proxy_node_address().port;
  StorageNode& proxy = proxy_port == a_.port() ? a_ : b_;
  ASSERT_TRUE(proxy_port == a_.port() || proxy_port == b_.port());

  proxy.kill();
  ASSERT_EQ(write_at(0, after), 0u) << "the other node takes the write";
  ASSERT_TRUE(proxy.revive());
  // Back for the agent too (its connections to the node were dropped), so
  // that the attribute rewrite at the close reaches it.
  {
    std::string store;
    Id128 id;
    EXPECT_TRUE(get_store_path(name, store, id));
    const GMAddrEx back = proxy.address();
    FileAttr attr;
    bool reachable = false;
    for (int attempt = 0; attempt < 200 && !reachable; ++attempt) {
      reachable = facade_->get_file_attr(cluster_path(store).c_str(), &attr, 20000, &back) == 0;
      if (!reachable) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(reachable);
  }
  CloseRec closed;
  manager_->asyn_close_file(created.handle, &closed, 0);
  ASSERT_TRUE(closed.a.wait());
  EXPECT_EQ(closed.error, 0u);

  Manager reader;
  const BootstrapInfo info = test_bootstrap();
  ASSERT_TRUE(reader.start(zk_.cluster_id(), &info, 20000, cfg_.c_str(), false));
  OpenRec opened;
  reader.asyn_open_file(nullptr, name.c_str(), 4, &opened, 2, 0, 20000);
  ASSERT_TRUE(opened.a.wait());
  ASSERT_EQ(opened.error, 0u);
  ReadRec back;
  reader.asyn_read_file(opened.handle, 0, kPiece, &back, true, 0, 1, false, 0, 20000);
  ASSERT_TRUE(back.a.wait());
  EXPECT_EQ(back.error, 0u);
  EXPECT_TRUE(back.data == after) << "older bytes served as current";
  CloseRec close_read;
  reader.asyn_close_file(opened.handle, &close_read, 0);
  ASSERT_TRUE(close_read.a.wait());
  reader.stop();
}

// With the space accounting on and the user's record in ZooKeeper nearly
// full, a write or an end-of-file change that would pass the total is
// refused with 122: nothing reaches the nodes, and the refused write holds
// no range (a write within the total at the same place goes at once).
TEST_F(EndToEnd, GrowthPastTheUsersTotalIsRefused) {
  const std::string user = "/sys-" + std::to_string(getpid()) + "/users/quota";
  ASSERT_TRUE(zk_.put_user(user, 0, 3000));
  manager_->space().set_user_path(user.c_str());
  manager_->space().set_enabled(true);
  const std::string name = "/recordings/42/7_1_0/7.data";
  OpenRec created;
  create_for_writing(name, created);
  const auto write = [&](uint64_t offset, const std::string& data) {
    WriteRec rec;
    const ClusterBufferRecord list{static_cast<uint32_t>(data.size()), data.data()};
    manager_->asyn_write_file_2(created.handle, offset, &list, 1, &rec, 0, 20000);
    EXPECT_TRUE(rec.a.wait());
    return rec.error;
  };
  // The first booking reads the record: 1000 of 3000 used then.
  ASSERT_EQ(write(0, std::string(1000, 'a')), 0u);
  EXPECT_EQ(write(1000, std::string(2500, 'b')), 122u);
  EXPECT_EQ(write(1000, std::string(1500, 'c')), 0u);
  SetEndRec grown;
  manager_->asyn_set_end_of_file(nullptr, name.c_str(), 10000, &grown, 0, 20000);
  ASSERT_TRUE(grown.a.wait());
  EXPECT_EQ(grown.error, 122u);
  uint64_t used = 0, total = 0;
  ASSERT_TRUE(manager_->space().get_user_space_info(user.c_str(), &used, &total));
  EXPECT_EQ(used, 2500u);

  // A shorter end is not refused, and frees what it cut.
  SetEndRec cut;
  manager_->asyn_set_end_of_file(nullptr, name.c_str(), 2000, &cut, 0, 20000);
  ASSERT_TRUE(cut.a.wait());
  EXPECT_EQ(cut.error, 0u);
  ASSERT_TRUE(manager_->space().get_user_space_info(user.c_str(), &used, &total));
  EXPECT_EQ(used, 2000u);
  CloseRec closed;
  manager_->asyn_close_file(created.handle, &closed, 0);
  std::string store;
  Id128 id;
  EXPECT_TRUE(get_store_path(name, store, id));
  for (StorageNode* node : {&a_, &b_}) {
    struct stat info{};
    ASSERT_EQ(stat((node->data_dir() + cluster_path(store)).c_str(), &info), 0) << node->port();
    EXPECT_EQ(info.st_size, 2000) << node->port();
  }
  manager_->space().set_enabled(false);
}

}  // namespace
