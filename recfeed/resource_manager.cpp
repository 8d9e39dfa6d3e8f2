/*
 * Counts block bytes and delivered frames as other threads report them, and turns the totals into
 * a periodic log line on a thread of its own. running_ decides whether that thread goes round
 * again, and stop_event_ cuts its wait short. The snapshot and the byte limit are plain members
 * which the thread reads without a lock, so they must be set before start.
 */
#include "recfeed/resource_manager.h"

#include "base/gmhelper/gm_interval.h"
#include "recfeed/feed_log.h"

namespace recfeed {
namespace {
constexpr GMInterval kStatPeriod{"recfeed.stat", 5000};
}  // namespace

ResourceManager::ResourceManager() { stop_event_.create(false); }

ResourceManager::~ResourceManager() { stop(); }

bool ResourceManager::start() {
  request_.start();
  release_.start();
  frames_.start();
  // A repeated start ends here, so there is never a second statistics thread.
  if (running_.exchange(true)) return true;
  // Clears what an earlier stop may have left set, which would end the first wait early.
  stop_event_.reset();
  try {
    // At least one pass: a stop that comes before the thread looked at the
    // flag still gets its closing line.
    thread_ = std::thread([this] {
      do {
        stat_proc();
      } while (running_.load());
    });
  } catch (const std::system_error&) {
    // Lets a later start try again, and keeps stop from looking for a thread.
    running_.store(false);
    return false;
  }
  return true;
}

void ResourceManager::stop() {
  // The flag falls before the event is set; otherwise the woken thread could still read true and
  // go round again.
  if (running_.exchange(false)) {
    stop_event_.set();
    if (thread_.joinable()) {
      // A thread cannot join itself. The snapshot callback runs on this thread, so a stop made
      // from it ends up here.
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }
  // Stopped after the join, so the closing line is computed while the counters still run.
  request_.stop();
  release_.stop();
  frames_.stop();
}

void ResourceManager::stat_proc() {
  stop_event_.wait(static_cast<int>(kStatPeriod.ms()));
  show_stat();
}

void ResourceManager::on_block_created(uint32_t size) {
  cached_bytes_.fetch_add(size, std::memory_order_relaxed);
  request_.count_new_value(size);
}

void ResourceManager::on_block_released(uint32_t size) {
  // Sizes must match those reported at creation, or the unsigned total wraps to a huge value.
  cached_bytes_.fetch_sub(size, std::memory_order_relaxed);
  release_.count_new_value(size);
}

void ResourceManager::on_frame_delivered() { frames_.count_new_value(1); }

void ResourceManager::show_stat() {
  FeedSnapshot s = snapshot_ ? snapshot_() : FeedSnapshot{};
  uint64_t cached = cached_bytes();
  // Guards against division by zero; 10485760 cached bytes against the default limit give 0.50.
  double usage = cache_byte_limit_ == 0 ? 0.0
                                        : static_cast<double>(cached) /
                                              static_cast<double>(cache_byte_limit_);
  feed_log(kLogWarning, "ResourceManager::show_stat",
           "缓存大小：%lluMB, 缓存使用率:%.2f 缓冲队列(个数:%d 时长:%llds) 预缓冲队列个数:%d "
           "所有内容是否都已读入缓冲:%d 请求:%lluKB/s,释放:%lluKB/s 帧率:%d",
           static_cast<unsigned long long>(cached / 1048576), usage, s.play_queue_length,
           static_cast<long long>(s.buffered_ms / 1000), s.prebuffer_length,
           s.everything_read ? 1 : 0, static_cast<unsigned long long>(request_.get_speed() / 1024),
           static_cast<unsigned long long>(release_.get_speed() / 1024),
           static_cast<int>(frames_.get_speed()));
}

}  // namespace recfeed
