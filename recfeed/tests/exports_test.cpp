// The module as the player loads it: by name, through the module table.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/module.h"
#include "recfeed/rec_feed_api.h"

namespace {

const char* const kExports[] = {
    "dp_set_cmd_callback",          "dp_set_data_callback",          "dp_start",
    "dp_stop",                      "dp_pause",                      "dp_resume",
    "dp_set_palytime",              "dp_set_big_stream_window_mode", "dp_set_small_stream_window_mode",
    "dp_set_single_window_mode",    "dp_mark_decode_only_frames",
};

std::mutex g_mutex;
std::vector<std::pair<int, std::string>> g_commands;  // guarded by g_mutex

void on_command(int code, void* payload) {
  std::lock_guard lock(g_mutex);
  std::string text;
  if (code == kDpStartFailed) text = *static_cast<std::string*>(payload);
  g_commands.emplace_back(code, text);
}

plat::Module load_feed() {
  std::string self;
  EXPECT_TRUE(plat::module_path(nullptr, self));
  std::string bin = self.substr(0, self.rfind('/')) + "/../bin/";
  plat::Error error;
  plat::Module module = plat::Module::load(bin + plat::module_file_name("rec_feed_2.0.dll"), error);
  EXPECT_TRUE(module.loaded()) << error.message;
  return module;
}

TEST(RecFeedModule, ResolvesItsExportsAndNothingElse) {
  plat::Module module = load_feed();
  ASSERT_TRUE(module.loaded());
  for (const char* name : kExports) EXPECT_NE(module.symbol(name), nullptr) << name;
  // The lookup also searches the libraries the feed depends on (the storage
  // agent exports the error texts); the feed itself must not.
  if (void* found = module.symbol("sa_str_error"); found != nullptr) {
    Dl_info info{};
    ASSERT_NE(dladdr(found, &info), 0);
    EXPECT_EQ(std::string(info.dli_fname).find("rec_feed_2.0"), std::string::npos) << info.dli_fname;
  }
  EXPECT_EQ(module.symbol("xlog"), nullptr);
}

TEST(RecFeedModule, StartWithoutConfigurationFailsBeforeBuffering) {
  plat::Module module = load_feed();
  ASSERT_TRUE(module.loaded());
  auto set_cmd = reinterpret_cast<decltype(&dp_set_cmd_callback)>(module.symbol("dp_set_cmd_callback"));
  auto start = reinterpret_cast<decltype(&dp_start)>(module.symbol("dp_start"));
  auto stop = reinterpret_cast<decltype(&dp_stop)>(module.symbol("dp_stop"));
  auto seek = reinterpret_cast<decltype(&dp_set_palytime)>(module.symbol("dp_set_palytime"));
  auto small = reinterpret_cast<decltype(&dp_set_small_stream_window_mode)>(
      module.symbol("dp_set_small_stream_window_mode"));
  set_cmd(&on_command);
  // No "rec_feed_2.cfg" beside the test program.
  EXPECT_FALSE(start("V2.0/127.0.0.1:1/123456"));
  EXPECT_FALSE(seek(1));
  EXPECT_FALSE(small());
  stop();  // not running: only logs, then drops the objects
  {
    std::lock_guard lock(g_mutex);
    ASSERT_EQ(g_commands.size(), 1u);
    EXPECT_EQ(g_commands[0].first, kDpStartFailed);
    EXPECT_EQ(g_commands[0].second, "播放器配置文件解析错误");
    g_commands.clear();
  }
  // After dp_stop the callbacks are gone: a new start reports nothing.
  EXPECT_FALSE(start("V2.0/127.0.0.1:1/123456"));
  stop();
  std::lock_guard lock(g_mutex);
  EXPECT_TRUE(g_commands.empty());
}

}  // namespace
