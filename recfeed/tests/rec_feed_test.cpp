#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "recfeed/rec_feed.h"
#include "recording_fixture.h"
#include "storage/common/sa_error.h"

namespace recfeed {
namespace {

// The command callback has no context: one recorder for the whole program.
struct Commands {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<int, std::string>> seen;
  uint64_t total = 0;
};
Commands g_commands;

void on_command(int code, void* payload) {
  std::lock_guard lock(g_commands.mutex);
  std::string text;
  if (code == kDpStartFailed) text = *static_cast<std::string*>(payload);
  if (code == kDpTotalTime) g_commands.total = static_cast<uint64_t*>(payload)[1];
  g_commands.seen.emplace_back(code, text);
  g_commands.cv.notify_all();
}

std::vector<std::pair<int, std::string>> wait_commands(size_t n) {
  std::unique_lock lock(g_commands.mutex);
  g_commands.cv.wait(lock, [&] { return g_commands.seen.size() >= n; });
  auto seen = g_commands.seen;
  g_commands.seen.clear();
  return seen;
}

// A seek parks the buffer and push threads while they may be idling
// (paused, buffering, nothing to read): the request, the release and a
// wake cut an idle wait short, so a seek does not wait out their naps.
// Here a nap would last an hour: each step below ends only when woken.
TEST(PauseHandshakeTest, ParkReleaseAndWakeCutAnIdleWaitShort) {
  PauseHandshake handshake;
  std::atomic<bool> running{true};
  std::mutex mutex;
  std::condition_variable cv;
  int passes = 0;  // guarded by mutex
  std::thread thread([&] {
    while (running.load()) {
      handshake.park_if_requested(running, "test thread");
      {
        std::lock_guard lock(mutex);
        ++passes;
      }
      cv.notify_all();
      handshake.idle(3'600'000);
    }
  });
  auto wait_passes = [&](int n) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return passes >= n; });
  };
  wait_passes(1);
  ASSERT_TRUE(handshake.park(running));  // the thread was idling
  int parked_at;
  {
    std::lock_guard lock(mutex);
    parked_at = passes;
  }
  handshake.release();
  wait_passes(parked_at + 1);  // it goes on at once
  handshake.wake();
  wait_passes(parked_at + 2);  // and a wake ends its next idle
  running.store(false);
  handshake.wake();
  thread.join();
}

class RecFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(g_commands.mutex);
    g_commands.seen.clear();
    dir.write("rec_feed_2.cfg", R"(<root version="V2.1"><debug enable_audio="true"/>)"
                                R"(<preread read_unit="128" concurrent_readtask_num="5"/>)"
                                R"(<cache enable_recycle="true" max_size="64" max_percent="50")"
                                R"( min_cache_time="10" low_water="80" high_water="90" left_percent="0.5"/></root>)");
    feed.set_cmd_callback(&on_command);
    feed.set_config_path(dir.file("rec_feed_2.cfg"));
    // The start looks for the service account in the data folder, which it
    // makes when missing: the test's own, not one under HOME.
    setenv("REPLAYER_DATA_DIR", dir.path().c_str(), 1);
  }
  void TearDown() override { unsetenv("REPLAYER_DATA_DIR"); }
  void use_local(const std::string& root) {
    feed.set_storage_factory([root] { return std::make_unique<LocalDirStorage>(root, 4); });
  }

  avtest::TempDir dir;
  Config config;
  ResourceManager stats;
  RecFeed feed{config, stats};
};

TEST_F(RecFeedTest, LoadsTheIndexAndAnnouncesTheTotalTime) {
  recfeed_test::WrittenFixture w(recfeed_test::small_plan(9, 2, 15000));
  use_local(w.dir.path());
  ASSERT_TRUE(feed.start("V2.0/127.0.0.1:1/123456"));
  auto seen = wait_commands(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, kDpBufferingBegins);
  EXPECT_EQ(seen[1].first, kDpTotalTime);
  EXPECT_EQ(g_commands.total, w.written.end - w.written.begin);
  EXPECT_EQ(feed.file_reader().begin_record_time(), w.written.begin);
  EXPECT_FALSE(feed.start("V2.0/127.0.0.1:1/123456"));  // already running
  feed.stop();
  EXPECT_FALSE(feed.running());
}

TEST_F(RecFeedTest, StartFailures) {
  struct Case {
    const char* what;
    const char* address;
    bool local;        // a local recording tree instead of the cluster
    bool config;       // a valid configuration file
    bool returns;      // dp_start's result
    std::vector<int> codes;
    std::string text;
  } cases[] = {
      {"configuration missing", "V2.0/127.0.0.1:1/123456", false, false, false,
       {kDpStartFailed}, "播放器配置文件解析错误"},
      // Every later failure comes after the buffering notice.
      {"bad address", "v2.0/127.0.0.1:1/123456", false, true, false,
       {kDpBufferingBegins, kDpStartFailed}, "bad url:v2.0/127.0.0.1:1/123456"},
      {"cluster login refused: no service account password configured", "V2.0/127.0.0.1:1/123456", false,
       true, false, {kDpBufferingBegins, kDpStartFailed}, sa_str_error(static_cast<int>(sa_err::kInvalid))},
      {"address 0.0.0.0 starts without a login, so nothing can be read",
       "V2.0/0.0.0.0:1/123456", true, true, true, {kDpBufferingBegins, kDpStartFailed},
       sa_str_error(static_cast<int>(sa_err::kBadHandle))},
      {"recording without streams", "V2.0/127.0.0.1:1/123456", true, true, true,
       {kDpBufferingBegins, kDpStartFailed}, sa_str_error(61)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    avtest::TempDir root;
    std::filesystem::create_directories(root.path() + "/V2.0/64/123456");
    Config cfg;
    ResourceManager st;
    RecFeed f(cfg, st);
    f.set_cmd_callback(&on_command);
    f.set_config_path(c.config ? dir.file("rec_feed_2.cfg") : dir.file("missing.cfg"));
    if (c.local) {
      std::string path = root.path();
      f.set_storage_factory([path] { return std::make_unique<LocalDirStorage>(path, 2); });
    }
    EXPECT_EQ(f.start(c.address), c.returns);
    auto seen = wait_commands(c.codes.size());
    std::vector<int> codes;
    for (auto& s : seen) codes.push_back(s.first);
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(seen.back().second, c.text);
    // A failed start leaves the feed stopped: the next start needs no stop
    // first, and fails the same way.
    EXPECT_FALSE(f.running());
    EXPECT_EQ(f.start(c.address), c.returns);
    seen = wait_commands(c.codes.size());
    EXPECT_EQ(seen.back().second, c.text);
    EXPECT_FALSE(f.running());
    f.stop();
    EXPECT_FALSE(f.running());
  }
}

TEST_F(RecFeedTest, PauseResumeAndRefusedSeeks) {
  EXPECT_FALSE(feed.paused());
  feed.pause();
  EXPECT_TRUE(feed.paused());
  feed.resume();
  EXPECT_FALSE(feed.paused());
  EXPECT_FALSE(feed.seek(1000, DpSeekRequest{}));  // no layout before the index
}

}  // namespace
}  // namespace recfeed
