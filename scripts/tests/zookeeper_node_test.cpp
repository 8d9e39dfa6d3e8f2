// The ZooKeeper test service: the C client connects to REPLAYER_ZK_ADDRESS
// and creates, reads back and deletes a node.
#include <unistd.h>
#include <zookeeper/zookeeper.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

// Generous: only a hung server gets near it.
constexpr auto kConnectLimit = std::chrono::seconds(30);
constexpr int kSessionTimeoutMs = 10000;

// Session state as the client's event thread reports it.
class SessionState {
 public:
  static void watcher(zhandle_t*, int type, int state, const char*, void* context) {
    if (type == ZOO_SESSION_EVENT) static_cast<SessionState*>(context)->set(state);
  }
  bool wait_connected() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kConnectLimit, [this] { return state_ == ZOO_CONNECTED_STATE; });
  }

 private:
  void set(int state) {
    std::lock_guard lock(mutex_);
    state_ = state;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int state_ = 0;  // guarded by mutex_
};

TEST(ZooKeeperService, NodeIsCreatedReadAndDeleted) {
  const char* address = std::getenv("REPLAYER_ZK_ADDRESS");
  ASSERT_NE(address, nullptr) << "REPLAYER_ZK_ADDRESS is not set: run under scripts/with-services.sh";
  zoo_set_debug_level(ZOO_LOG_LEVEL_WARN);

  SessionState session;
  zhandle_t* zk = zookeeper_init(address, &SessionState::watcher, kSessionTimeoutMs, nullptr, &session, 0);
  ASSERT_NE(zk, nullptr) << "zookeeper_init failed for " << address;
  ASSERT_TRUE(session.wait_connected()) << "no session with " << address;

  // One name per process, so parallel runs against one server do not meet.
  const std::string path = "/replayer-service-test-" + std::to_string(getpid());
  const std::string data = "hello from the test";
  char created[256] = {};
  ASSERT_EQ(zoo_create(zk, path.c_str(), data.data(), static_cast<int>(data.size()), &ZOO_OPEN_ACL_UNSAFE,
                       ZOO_EPHEMERAL, created, sizeof created),
            ZOK);
  EXPECT_EQ(path, created);

  char buffer[256] = {};
  int length = sizeof buffer;
  Stat stat{};
  ASSERT_EQ(zoo_get(zk, path.c_str(), 0, buffer, &length, &stat), ZOK);
  EXPECT_EQ(std::string(buffer, length), data);
  EXPECT_EQ(stat.ephemeralOwner, zoo_client_id(zk)->client_id);

  EXPECT_EQ(zoo_delete(zk, path.c_str(), stat.version), ZOK);
  EXPECT_EQ(zoo_exists(zk, path.c_str(), 0, nullptr), ZNONODE);
  EXPECT_EQ(zookeeper_close(zk), ZOK);
}

}  // namespace
