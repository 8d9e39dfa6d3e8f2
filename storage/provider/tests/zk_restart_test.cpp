// A ZooKeeper server of this test's own (started, halted and resumed on the
// same port and data by scripts/test-services.sh): a read issued while the
// server is down reconnects once and succeeds within its budget once the
// server is back.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "corekit/xlock/xlock_thread_pool.h"
#include "storage/common/sa_error.h"
#include "storage/provider/tests/own_zookeeper.h"
#include "storage/provider/tests/zk_reply.h"
#include "storage/provider/zk_manager.h"

namespace {

using Reply = provider_test::ZkReply;

}  // namespace

TEST(ZkRestart, ReadDuringServerRestartReconnectsOnceWithinBudget) {
  const provider_test::StartedZookeeper server = provider_test::start_own_zookeeper("provider-zk-restart");
  ASSERT_FALSE(server.address.empty());
  const std::string& dir = server.dir;
  const std::string& address = server.address;
  const zkauth::Credential& credential = server.credential;
  ASSERT_TRUE(start_xlock_thread_pool(2));

  {
    ZKManager manager;
    Zookeeper::Settings settings;
    settings.host_list = address;
    settings.credential = credential;
    ASSERT_TRUE(manager.start(settings));
    // A system node, so no home directory is needed.
    const std::string data = "kept";
    Reply created;
    manager.asyn_create_node("/kept", data.data(), static_cast<int>(data.size()), &created, zk::PathForm::kSystem,
                             zk::kFileKind, nullptr, 20000, nullptr);
    ASSERT_EQ(created.wait(), static_cast<int>(sa_err::kOk));

    ASSERT_EQ(provider_test::zk_service("halt", dir), 0);
    Reply at_once;
    manager.asyn_get_node_data("/kept", &at_once, zk::PathForm::kSystem, zk::kFileKind, zk::kNoReconnect, nullptr);
    EXPECT_EQ(at_once.wait(), static_cast<int>(sa_err::kCommError)) << "no budget: fails without reconnecting";

    Reply read;
    manager.asyn_get_node_data("/kept", &read, zk::PathForm::kSystem, zk::kFileKind, 20000, nullptr);
    // The server comes back only once the read has found it gone.
    for (int i = 0; i < 3000 && manager.reconnectAttempts() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(manager.reconnectAttempts(), 1);
    ASSERT_EQ(provider_test::zk_service("resume", dir), 0);
    EXPECT_EQ(read.wait(), static_cast<int>(sa_err::kOk));
    EXPECT_EQ(manager.reconnections(), 1);
    manager.stop();
  }
  stop_xlock_thread_pool();
  EXPECT_EQ(provider_test::zk_service("stop", dir), 0);
  std::filesystem::remove_all(dir);
}
