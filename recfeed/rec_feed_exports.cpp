// The ten exports over the process-wide feed, configuration and statistics
// objects. Each is made on first use under its lock and destroyed by
// dp_stop: statistics, then configuration, then the feed.
#include <memory>
#include <mutex>

#include "recfeed/rec_feed.h"
#include "recfeed/rec_feed_api.h"
#include "recfeed/rec_feed_exports_testing.h"

namespace {

std::mutex g_config_lock;
std::unique_ptr<recfeed::Config> g_config;  // guarded by g_config_lock
std::mutex g_stats_lock;
std::unique_ptr<recfeed::ResourceManager> g_stats;  // guarded by g_stats_lock
std::mutex g_feed_lock;
std::unique_ptr<recfeed::RecFeed> g_feed;  // guarded by g_feed_lock
recfeed::FeedSetup g_setup;                // guarded by g_feed_lock

recfeed::Config& config() {
  std::lock_guard lock(g_config_lock);
  if (!g_config) g_config = std::make_unique<recfeed::Config>();
  return *g_config;
}

recfeed::ResourceManager& stats() {
  std::lock_guard lock(g_stats_lock);
  if (!g_stats) g_stats = std::make_unique<recfeed::ResourceManager>();
  return *g_stats;
}

recfeed::RecFeed& feed() {
  std::lock_guard lock(g_feed_lock);
  if (!g_feed) {
    const recfeed::MsTicks& ticks =
        g_setup.ticks != nullptr ? *g_setup.ticks : recfeed::system_ms_ticks();
    g_feed = std::make_unique<recfeed::RecFeed>(config(), stats(), ticks);
    if (!g_setup.config_path.empty()) g_feed->set_config_path(g_setup.config_path);
    if (g_setup.storage) g_feed->set_storage_factory(g_setup.storage);
  }
  return *g_feed;
}

recfeed::DpSeekRequest window_request(int32_t mode, const DpWindowKey* key) {
  recfeed::DpSeekRequest request;
  request.mode = mode;
  if (key != nullptr) {
    request.user_id = key->user_id;
    request.window_type = key->window_type;
  }
  return request;
}

bool window_seek(int32_t mode, const DpWindowKey* key) {
  recfeed::RecFeed& f = feed();
  uint64_t position = 0;
  if (!f.play_position(position)) return false;
  return f.seek(position, window_request(mode, key));
}

}  // namespace

void recfeed::set_feed_setup_for_tests(FeedSetup setup) {
  std::lock_guard lock(g_feed_lock);
  g_setup = std::move(setup);
}

RECFEED_API void dp_set_cmd_callback(DpCmdCallback callback) { feed().set_cmd_callback(callback); }

RECFEED_API void dp_set_data_callback(DpDataCallback callback) {
  feed().set_data_callback(callback);
}

RECFEED_API bool dp_start(const char* address) { return feed().start(address); }

RECFEED_API void dp_stop() {
  feed().stop();
  stats().stop();
  {
    std::lock_guard lock(g_feed_lock);
    // The feed refers to both singletons: it goes first here, before the
    // statistics and the configuration it uses.
    g_feed.reset();
  }
  {
    std::lock_guard lock(g_stats_lock);
    g_stats.reset();
  }
  std::lock_guard lock(g_config_lock);
  g_config.reset();
}

RECFEED_API void dp_pause() { feed().pause(); }

RECFEED_API void dp_resume() { feed().resume(); }

RECFEED_API bool dp_set_palytime(int seconds) {
  if (seconds < 0) return false;
  return feed().seek(static_cast<uint64_t>(seconds) * 1000, recfeed::DpSeekRequest{});
}

RECFEED_API bool dp_set_big_stream_window_mode(const DpWindowKey* key) {
  if (key == nullptr) return false;
  return window_seek(1, key);
}

RECFEED_API bool dp_set_small_stream_window_mode() { return window_seek(3, nullptr); }

RECFEED_API bool dp_set_single_window_mode(const DpWindowKey* key) {
  if (key == nullptr) return false;
  return window_seek(2, key);
}
