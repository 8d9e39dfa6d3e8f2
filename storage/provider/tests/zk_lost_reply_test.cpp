// A change whose answer is lost with its connection: the server did it, the
// client only saw the connection go, reconnected (same session) and sent it
// again. The repetition must know its own earlier success instead of
// reporting 17 ("exists") or 2 ("no such node"). A ZooKeeper server of this
// test's own, reached through a proxy that swallows the answer on demand.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zookeeper/proto.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/testing/temp_dir.h"
#include "corekit/xlock/xlock_thread_pool.h"
#include "storage/access/testing/zk_drop_proxy.h"
#include "storage/common/sa_error.h"
#include "storage/provider/tests/own_zookeeper.h"
#include "storage/provider/tests/zk_reply.h"
#include "storage/provider/zk_manager.h"

namespace {

using Reply = provider_test::ZkReply;

constexpr int kOk = static_cast<int>(sa_err::kOk);

// A file's namespace record: only its kind byte matters here.
std::string file_record(char fill) {
  std::string record(104, fill);
  record[zk::kRecordKindOffset] = static_cast<char>(0x80);
  record[zk::kRecordStateOffset] = 0;
  return record;
}

class LostReply : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = base_test::temp_dir_pattern("provider-lost-reply");
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = new std::string(pattern);
    ASSERT_EQ(provider_test::zk_service("start", *dir_), 0);
    ASSERT_TRUE(start_xlock_thread_pool(2));
  }
  static void TearDownTestSuite() {
    stop_xlock_thread_pool();
    provider_test::zk_service("stop", *dir_);
    std::error_code ignored;
    std::filesystem::remove_all(*dir_, ignored);
    delete dir_;
  }
  void SetUp() override {
    const std::string address = provider_test::use_zookeeper_of(*dir_);
    ASSERT_FALSE(address.empty());
    proxy_ = std::make_unique<access_test::ZkDropProxy>(address);
    ASSERT_TRUE(proxy_->ok());
    zkauth::Credential credential;
    std::string why;
    ASSERT_TRUE(zkauth::load_credential(credential, why)) << why;
    Zookeeper::Settings settings;
    settings.host_list = proxy_->address();
    settings.credential = credential;
    ASSERT_TRUE(manager_.start(settings));
  }
  void TearDown() override {
    manager_.stop();
    proxy_.reset();
  }

  int create(const std::string& path, const std::string& data, zk::PathForm form = zk::PathForm::kSystem,
             zk::NodeKind kind = zk::kFileKind) {
    Reply r;
    manager_.asyn_create_node(path.c_str(), data.data(), static_cast<int>(data.size()), &r, form, kind, nullptr,
                              20000, nullptr);
    return r.wait();
  }
  int remove(const std::string& path) {
    Reply r;
    manager_.asyn_delete_node(path.c_str(), &r, zk::PathForm::kSystem, zk::kFileKind, 20000, nullptr);
    return r.wait();
  }
  int rename(const std::string& from, const std::string& to) {
    Reply r;
    manager_.asyn_rename_node(from.c_str(), to.c_str(), false, &r);
    return r.wait();
  }
  // The bytes of a system node, or empty when it cannot be read.
  std::string read(const std::string& path) {
    Reply r;
    manager_.asyn_get_node_data(path.c_str(), &r, zk::PathForm::kSystem, zk::kFileKind, 20000, nullptr);
    return r.wait() == kOk ? r.data() : std::string();
  }

  static std::string* dir_;
  std::unique_ptr<access_test::ZkDropProxy> proxy_;
  ZKManager manager_;
};

std::string* LostReply::dir_ = nullptr;

TEST_F(LostReply, RepeatedChangesKnowTheirOwnEarlierSuccess) {
  // "/homed" for the namespace's nodes.
  ASSERT_EQ(create("/homed", "", zk::PathForm::kSystem, zk::kDirectoryKind), kOk);
  ASSERT_EQ(create("/to-delete", "x"), kOk);
  ASSERT_EQ(create("/from", file_record('r'), zk::PathForm::kNamespace), kOk);
  const struct {
    const char* what;
    int32_t op;
    std::function<int()> change;
    std::function<bool()> done;
  } cases[] = {
      {"create", ZOO_CREATE_OP, [&] { return create("/made", "once"); }, [&] { return read("/made") == "once"; }},
      {"delete", ZOO_DELETE_OP, [&] { return remove("/to-delete"); }, [&] { return read("/to-delete").empty(); }},
      {"rename", ZOO_MULTI_OP, [&] { return rename("/from", "/to"); },
       [&] { return read("/homed/tof") == file_record('r') && read("/homed/fromf").empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int lost_before = proxy_->dropped();
    proxy_->arm(c.op);
    EXPECT_EQ(c.change(), kOk);
    EXPECT_EQ(proxy_->dropped(), lost_before + 1) << "the answer was not lost: nothing shown";
    EXPECT_TRUE(c.done());
  }
}

// Only its own: a repeated create that finds another writer's node (the
// lost answer was "exists") still reports 17.
TEST_F(LostReply, RepeatedCreateStillReportsAnotherWritersNode) {
  ASSERT_EQ(create("/theirs", "theirs"), kOk);
  const int lost_before = proxy_->dropped();
  proxy_->arm(ZOO_CREATE_OP);
  EXPECT_EQ(create("/theirs", "mine"), static_cast<int>(sa_err::kExists));
  EXPECT_EQ(proxy_->dropped(), lost_before + 1);
  EXPECT_EQ(read("/theirs"), "theirs");
}

}  // namespace
