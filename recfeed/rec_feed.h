// RecFeed: the one object behind the feed's exports.
//
// This part brings a recording up as far as the storage side goes: it reads
// the configuration, starts the statistics, tells the player that buffering
// begins, parses the address, logs into the recording's storage through the
// file reader, and on its start thread loads the index and announces the
// total time. Pacing, layouts, seeking and frame assembly come with the
// playback side; until then the seek and window-mode calls are refused.
//
// Threads: start and stop run on the player's coordinator thread; the start
// thread sends commands 3 and 7. Pause, resume and seeks take the control
// lock. Callbacks are never called after stop has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "recfeed/feed_config.h"
#include "recfeed/file_reader.h"
#include "recfeed/index_manager.h"
#include "recfeed/rec_feed_api.h"
#include "recfeed/recording_name.h"
#include "recfeed/resource_manager.h"
#include "recfeed/storage_access.h"

namespace recfeed {

class RecFeed {
 public:
  using StorageFactory = std::function<std::unique_ptr<IStorageAccess>()>;

  // `config` and `stats` must outlive the feed.
  RecFeed(Config& config, ResourceManager& stats);
  ~RecFeed();
  RecFeed(const RecFeed&) = delete;
  RecFeed& operator=(const RecFeed&) = delete;

  void set_cmd_callback(DpCmdCallback callback) { cmd_callback_ = callback; }
  void set_data_callback(DpDataCallback callback) { data_callback_ = callback; }
  // Tests: read the configuration from this file instead of the one beside
  // the program; reach the recording through this storage instead of the
  // cluster.
  void set_config_path(std::string path) { config_path_ = std::move(path); }
  void set_storage_factory(StorageFactory factory) { storage_factory_ = std::move(factory); }

  bool start(const char* address);
  void stop();
  void pause();
  void resume();
  bool seek(uint64_t play_time_ms, const DpSeekRequest& request);
  // Current play position for the window-mode exports; 0 before anything
  // was pushed.
  uint64_t play_position() const { return 0; }

  bool running() const { return running_.load(); }
  bool paused();
  IndexManager& index_manager() { return index_manager_; }
  FileReader& file_reader() { return file_reader_; }
  const RecordingName& recording_name() const { return name_; }

 private:
  void start_proc();
  void start_notify(const std::string& text);
  void totaltime_notify();
  void cache_empty_notify();

  Config& config_;
  ResourceManager& stats_;
  DpCmdCallback cmd_callback_ = nullptr;
  DpDataCallback data_callback_ = nullptr;
  std::string config_path_;
  StorageFactory storage_factory_;
  std::atomic<bool> running_{false};
  std::thread start_thread_;
  IndexManager index_manager_;
  FileReader file_reader_;
  RecordingName name_;
  uint64_t begin_time_ = 0;  // written by the start thread before playback threads
  uint64_t end_time_ = 0;
  std::mutex control_lock_;
  bool paused_ = false;           // guarded by control_lock_
  bool reanchor_clock_ = true;    // guarded by control_lock_
  std::atomic<bool> buffering_{false};
};

}  // namespace recfeed
