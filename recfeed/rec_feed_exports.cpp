// The ten exports over one process-wide instance: configuration,
// statistics and the feed that uses both. The instance is made on first use
// and taken away by dp_stop; every export holds a reference while it works,
// so an export racing dp_stop on another thread never uses a freed feed.
#include <memory>
#include <mutex>
#include <thread>

#include "recfeed/rec_feed.h"
#include "recfeed/rec_feed_api.h"
#include "recfeed/rec_feed_exports_testing.h"

namespace {

struct Instance {
  explicit Instance(const recfeed::FeedSetup& setup) {
    const recfeed::MsTicks& ticks =
        setup.ticks != nullptr ? *setup.ticks : recfeed::system_ms_ticks();
    feed = std::make_unique<recfeed::RecFeed>(config, stats, ticks);
    if (!setup.config_path.empty()) feed->set_config_path(setup.config_path);
    if (setup.storage) feed->set_storage_factory(setup.storage);
  }
  // Members go in reverse order: the feed before the statistics and the
  // configuration it uses.
  recfeed::Config config;
  recfeed::ResourceManager stats;
  std::unique_ptr<recfeed::RecFeed> feed;
};

std::mutex g_lock;
std::shared_ptr<Instance> g_instance;  // guarded by g_lock
recfeed::FeedSetup g_setup;            // guarded by g_lock

// Destroys instances stopped from their own callback, once their threads
// have ended; joined before the next one and when the module goes.
class Reaper {
 public:
  ~Reaper() { join(); }
  void take(std::shared_ptr<Instance> instance) {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread([instance = std::move(instance)]() mutable { instance.reset(); });
  }

 private:
  void join() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) thread_.join();
  }
  std::mutex mutex_;
  std::thread thread_;  // guarded by mutex_
};
Reaper g_reaper;

std::shared_ptr<Instance> instance() {
  std::lock_guard lock(g_lock);
  if (!g_instance) g_instance = std::make_shared<Instance>(g_setup);
  return g_instance;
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
  const std::shared_ptr<Instance> in = instance();
  uint64_t position = 0;
  if (!in->feed->play_position(position)) return false;
  return in->feed->seek(position, window_request(mode, key));
}

}  // namespace

void recfeed::set_feed_setup_for_tests(FeedSetup setup) {
  std::lock_guard lock(g_lock);
  g_setup = std::move(setup);
}

RECFEED_API void dp_set_cmd_callback(DpCmdCallback callback) {
  instance()->feed->set_cmd_callback(callback);
}

RECFEED_API void dp_set_data_callback(DpDataCallback callback) {
  instance()->feed->set_data_callback(callback);
}

RECFEED_API void dp_mark_decode_only_frames(bool on) {
  instance()->feed->set_decode_only_marks(on);
}

RECFEED_API bool dp_start(const char* address) { return instance()->feed->start(address); }

RECFEED_API void dp_stop() {
  std::shared_ptr<Instance> in;
  {
    std::lock_guard lock(g_lock);
    in = std::move(g_instance);
  }
  if (!in) return;
  in->feed->stop();
  in->stats.stop();
  if (in->feed->on_own_thread()) {
    // Called from a callback: this thread is one of the feed's, which only
    // another thread can join.
    g_reaper.take(std::move(in));
  }
}

RECFEED_API void dp_pause() { instance()->feed->pause(); }

RECFEED_API void dp_resume() { instance()->feed->resume(); }

RECFEED_API bool dp_set_palytime(int seconds) {
  if (seconds < 0) return false;
  return instance()->feed->seek(static_cast<uint64_t>(seconds) * 1000, recfeed::DpSeekRequest{});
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
