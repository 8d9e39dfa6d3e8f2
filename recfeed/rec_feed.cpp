#include "recfeed/rec_feed.h"

#include "recfeed/cluster_storage.h"
#include "recfeed/feed_log.h"
#include "recfeed/service_account.h"
#include "storage/common/sa_error.h"

namespace recfeed {

RecFeed::RecFeed(Config& config, ResourceManager& stats)
    : config_(config), stats_(stats), file_reader_(stats) {
  storage_factory_ = [] { return make_cluster_storage(); };
}

RecFeed::~RecFeed() {
  if (start_thread_.joinable()) start_thread_.join();
}

bool RecFeed::start(const char* address) {
  if (running_.load()) {
    feed_log(kLogError, "RecFeed::start", "already start!");
    return false;
  }
  bool parsed = config_path_.empty() ? config_.parse() : config_.parse(config_path_);
  if (!parsed) {
    start_notify("播放器配置文件解析错误");
    return false;
  }
  stats_.set_cache_byte_limit(config_.cache_byte_limit);
  stats_.start();
  {
    std::lock_guard lock(control_lock_);
    paused_ = false;
  }
  buffering_.store(false);
  cache_empty_notify();
  running_.store(true);
  name_ = RecordingName{};
  name_.address = address != nullptr ? address : "";
  if (!parse_url(name_)) {
    start_notify("bad url:" + name_.address);
    return false;
  }
  int error = file_reader_.start(name_, FileReaderSettings::from(config_), storage_factory_(),
                                 make_login_text(name_.ip, name_.port, service_account()));
  if (error != 0) {
    start_notify(sa_str_error(error));
    return false;
  }
  try {
    start_thread_ = std::thread([this] { start_proc(); });
  } catch (const std::system_error&) {
    start_notify(sa_str_error(static_cast<int>(sa_err::kNoMemory)));
    return false;
  }
  return true;
}

void RecFeed::start_proc() {
  IStorageAccess* storage = file_reader_.storage();
  int error = storage == nullptr
                  ? static_cast<int>(sa_err::kBadHandle)
                  : index_manager_.start(*storage, name_.directory, &file_reader_);
  if (error != 0) {
    feed_log(kLogError, "RecFeed::start_proc", "fail to load index.%s", sa_str_error(error));
    start_notify(sa_str_error(error));
    return;
  }
  begin_time_ = index_manager_.begin();
  end_time_ = index_manager_.end();
  totaltime_notify();
}

void RecFeed::stop() {
  if (!running_.load()) {
    feed_log(kLogError, "RecFeed::stop", "rec feed is not running!");
    return;
  }
  running_.store(false);
  if (start_thread_.joinable()) start_thread_.join();
  file_reader_.stop();
  stats_.stop();
}

void RecFeed::pause() {
  std::lock_guard lock(control_lock_);
  paused_ = true;
}

void RecFeed::resume() {
  std::lock_guard lock(control_lock_);
  paused_ = false;
  reanchor_clock_ = true;
}

bool RecFeed::paused() {
  std::lock_guard lock(control_lock_);
  return paused_;
}

bool RecFeed::seek(uint64_t play_time_ms, const DpSeekRequest&) {
  std::lock_guard lock(control_lock_);
  // No layout exists before the playback side builds one, so every seek is
  // at or beyond the end of the last layout.
  feed_log(kLogError, "RecFeed::seek", "playtime:%lld 超过最后一个layout 结束时间:%lld",
           static_cast<long long>(play_time_ms), 0ll);
  return false;
}

void RecFeed::start_notify(const std::string& text) {
  feed_log(kLogError, "RecFeed::start_notify", "启动失败，失败原因：%s", text.c_str());
  if (cmd_callback_ == nullptr) {
    feed_log(kLogError, "RecFeed::start_notify", "callback is null");
    return;
  }
  std::string copy = text;
  cmd_callback_(kDpStartFailed, &copy);
}

void RecFeed::totaltime_notify() {
  uint64_t total = end_time_ - begin_time_;
  feed_log(kLogWarning, "RecFeed::totaltime_notify", "totaltime:%lld start %lld end %lld",
           static_cast<long long>(total), 0ll, static_cast<long long>(total));
  uint64_t payload[3] = {0, total, 0};
  if (cmd_callback_ != nullptr) cmd_callback_(kDpTotalTime, payload);
  feed_log(kLogWarning, "RecFeed::totaltime_notify", "totaltime notice finished");
}

void RecFeed::cache_empty_notify() {
  if (buffering_.exchange(true)) return;
  if (cmd_callback_ != nullptr) cmd_callback_(kDpBufferingBegins, nullptr);
}

}  // namespace recfeed
