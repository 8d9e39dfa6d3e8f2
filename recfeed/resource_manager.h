// ResourceManager: the feed's statistics.
//
// It keeps the total of cached block bytes (which bounds read-ahead and
// drives cache recycling), three throughput counters (bytes of blocks made,
// bytes of blocks released, frames delivered) and, between start and stop,
// a thread that logs one statistics line every 5 s and once more at stop.
//
// Thread-safe: the counters take atomic updates from any thread; start and
// stop are called by the controller (stop is harmless when repeated).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "base/gmhelper/gm_sys_event.h"
#include "corekit/stat/statistics.h"

namespace recfeed {

// What the statistics line reports about the play queues.
struct FeedSnapshot {
  int32_t play_queue_length = 0;
  int64_t buffered_ms = 0;
  int32_t prebuffer_length = 0;
  bool everything_read = false;
};

class ResourceManager {
 public:
  // `cache_byte_limit` is the configured limit the usage fraction is
  // measured against; `snapshot` (may be empty) is asked on the statistics
  // thread for the queue figures.
  ResourceManager();
  ~ResourceManager();
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  void set_snapshot(std::function<FeedSnapshot()> snapshot) { snapshot_ = std::move(snapshot); }
  void set_cache_byte_limit(uint64_t limit) { cache_byte_limit_ = limit; }

  // Starts the counters and the statistics thread. False when the thread
  // could not start (the counters still count).
  bool start();
  void stop();

  // Block accounting: `size` bytes were allocated / given back.
  void on_block_created(uint32_t size);
  void on_block_released(uint32_t size);
  void on_frame_delivered();
  uint64_t cached_bytes() const { return cached_bytes_.load(std::memory_order_relaxed); }

  // The statistics line (also written by the thread).
  void show_stat();

 private:
  void stat_proc();

  std::atomic<uint64_t> cached_bytes_{0};
  SpeedStat request_;
  SpeedStat release_;
  SpeedStat frames_{100, 10};
  uint64_t cache_byte_limit_ = 20971520;
  std::function<FeedSnapshot()> snapshot_;
  std::atomic<bool> running_{false};
  GMSysEvent stop_event_;
  std::thread thread_;
};

}  // namespace recfeed
