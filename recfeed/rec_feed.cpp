#include "recfeed/rec_feed.h"

#include <chrono>
#include <utility>

#include "recfeed/cluster_storage.h"
#include "recfeed/feed_log.h"
#include "recfeed/service_account.h"
#include "storage/common/sa_error.h"

namespace recfeed {
namespace {

// The feed whose thread (start, buffer, push, or a task of its dealer) runs
// here, if any: a stop on such a thread cannot join it.
thread_local const RecFeed* t_feed = nullptr;

}  // namespace

OwnThreadMark::OwnThreadMark(const RecFeed* feed) : previous_(t_feed) { t_feed = feed; }
OwnThreadMark::~OwnThreadMark() { t_feed = previous_; }

bool RecFeed::on_own_thread() const { return t_feed == this; }

RecFeed::RecFeed(Config& config, ResourceManager& stats, const MsTicks& ticks,
                 PlayClock::Sleep clock_sleep)
    : config_(config),
      stats_(stats),
      ticks_(ticks),
      file_reader_(stats),
      queues_(ticks,
              [this](const DpTimeRange& range) {
                DpTimeRange copy = range;
                command(kDpBufferProgress, &copy);
              }),
      clock_(ticks, clock_sleep ? std::move(clock_sleep)
                                : PlayClock::Sleep([this](uint32_t ms) { sleep_ms(ms); })),
      play_notice_([this](const DpTimeRange& range) {
        DpTimeRange copy = range;
        command(kDpPlayTime, &copy);
      }),
      book_(0, [this](int code, const DpStreamState& state) {
        DpStreamState copy = state;
        command(code, &copy);
      }) {
  storage_factory_ = [] { return make_cluster_storage(); };
  delivery_.set_stats(&stats_);
  gate_ = new FetchGate;
  gate_->AddRef();
}

RecFeed::~RecFeed() {
  if (running_.load()) stop();
  finish_stop();
  if (dealer_started_) dealer_.stop();
  GMAutoLock guard(gate_lock_);
  gate_->Release();
  gate_ = nullptr;
}

void RecFeed::set_data_callback(DpDataCallback callback) {
  data_callback_ = callback;
  delivery_.set_callback(callback);
}

bool RecFeed::start(const char* address) {
  if (running_.load()) {
    feed_log(kLogError, "RecFeed::start", "already start!");
    return false;
  }
  if (on_own_thread()) {
    // Stopped from one of its own threads: they are joined by the next
    // start, which that thread itself cannot do.
    feed_log(kLogError, "RecFeed::start", "start on a thread of the stopped playback");
    return false;
  }
  std::unique_lock life(lifecycle_lock_);
  if (running_.load() || logging_in_.load()) {
    feed_log(kLogError, "RecFeed::start", "already start!");
    return false;
  }
  finish_stop();  // the threads of a playback that stopped itself
  bool parsed = config_path_.empty() ? config_.parse() : config_.parse(config_path_);
  if (!parsed) {
    start_notify("播放器配置文件解析错误");
    return false;
  }
  stats_.set_cache_byte_limit(config_.cache_byte_limit);
  stats_.set_snapshot([this] {
    FeedSnapshot s;
    s.play_queue_length = static_cast<int32_t>(queues_.play_size());
    s.prebuffer_length = static_cast<int32_t>(queues_.prebuffer_size());
    const uint64_t end = queues_.item_end_time();
    const uint64_t front = queues_.item_front_time();
    s.buffered_ms = end > front ? static_cast<int64_t>(end - front) : 0;
    s.everything_read = buffer_state_.load() == -1;
    return s;
  });
  stats_.start();
  // A feed may be started again after a stop: begin from nothing.
  paused_.store(false);
  buffering_.store(false);
  play_notice_.reset();
  queues_.clear();
  book_.clear();
  recorder_.reset({});
  all_ended_.store(false);
  shown_play_time_.store(-1);
  draw_mode_.store(StreamBook::kNoDrawing);
  buffer_state_.store(0);
  push_layout_ = DpLayout{};
  push_layout_.windows.clear();
  last_layout_ = false;
  {
    std::lock_guard lock(control_lock_);
    window_request_ = DpSeekRequest{};
  }
  {
    GMAutoLock guard(gate_lock_);
    gate_->Release();
    gate_ = new FetchGate;
    gate_->AddRef();
  }
  {
    GMAutoLock guard(key_frames_fetched_lock_);
    key_frames_fetched_.clear();
  }
  clock_.reanchor();
  if (!dealer_started_) dealer_started_ = dealer_.start(5);
  delivery_.set_callback(data_callback_.load());
  running_.store(true);
  // From here to the start thread a stop only marks the feed stopped, and
  // what the start made is taken down here: the login may take long (a
  // cluster bootstrap), and the player hears that buffering begins on
  // this thread, where it may stop from inside the notice.
  logging_in_.store(true);
  life.unlock();
  cache_empty_notify();
  name_ = RecordingName{};
  name_.address = address != nullptr ? address : "";
  const bool parsed_url = parse_url(name_);
  int error = 0;
  if (parsed_url && running_.load()) {
    book_.set_meeting_id(name_.meeting_id);
    error = file_reader_.start(name_, FileReaderSettings::from(config_), storage_factory_(),
                               make_login_text(name_.ip, name_.port, service_account()));
  }
  life.lock();
  logging_in_.store(false);
  if (!running_.load()) {
    feed_log(kLogWarning, "RecFeed::start", "stopped during the start");
    abandon_start();
    return false;
  }
  if (!parsed_url) {
    abandon_start();
    start_notify("bad url:" + name_.address);
    return false;
  }
  if (error != 0) {
    abandon_start();
    start_notify(sa_str_error(error));
    return false;
  }
  try {
    start_thread_ = std::thread([this] { start_proc(); });
  } catch (const std::system_error&) {
    abandon_start();
    start_notify(sa_str_error(static_cast<int>(sa_err::kNoMemory)));
    return false;
  }
  return true;
}

void RecFeed::abandon_start() {
  running_.store(false);
  playing_.store(false);
  delivery_.set_callback(nullptr);
  file_reader_.stop();
  stats_.stop();
  stats_.set_snapshot(nullptr);
}

void RecFeed::start_thread_failed(const std::string& text) {
  // Joins are left to whoever comes next: set before the running flag
  // clears, as a stop does.
  stop_pending_.store(true);
  playing_.store(false);
  delivery_.set_callback(nullptr);
  if (!running_.exchange(false)) return;  // a stop came first: nothing to tell
  start_notify(text);
}

void RecFeed::start_proc() {
  const OwnThreadMark mark(this);
  IStorageAccess* storage = file_reader_.storage();
  int error = storage == nullptr
                  ? static_cast<int>(sa_err::kBadHandle)
                  : index_manager_.start(*storage, name_.directory, &file_reader_, &running_);
  if (!running_.load()) return;  // stopped during the load: nothing to tell
  if (error != 0) {
    feed_log(kLogError, "RecFeed::start_proc", "fail to load index.%s", sa_str_error(error));
    start_thread_failed(sa_str_error(error));
    return;
  }
  std::vector<StreamGroup> groups;
  if (!index_manager_.get_stream_groups(0, DpSeekRequest{}, groups) || groups.empty()) {
    feed_log(kLogError, "RecFeed::start_proc", "assert. groups is empty");
    recorder_.reset({});
  } else {
    recorder_.reset(std::move(groups));
    recorder_.move2group(0);
  }
  begin_time_ = index_manager_.begin();
  end_time_ = index_manager_.end();
  queues_.set_begin(begin_time_);
  totaltime_notify();
  queue_layout(0);
  if (!running_.load()) return;  // stopped during the load
  assembler_ = std::make_unique<MEET_MRConverTool>(ticks_);
  assembler_->set_owner(&delivery_);
  try {
    buffer_thread_ = std::thread([this] { buffer_data_proc(); });
    push_thread_ = std::thread([this] { push_data_proc(); });
  } catch (const std::system_error&) {
    // Without both threads there is no playback; stop joins what started.
    feed_log(kLogError, "RecFeed::start_proc", "fail to start the playback threads");
    start_thread_failed(sa_str_error(static_cast<int>(sa_err::kNoMemory)));
    return;
  }
  playing_.store(true);
}

void RecFeed::stop() {
  const bool own_thread = on_own_thread();
  std::unique_lock<std::mutex> life;
  if (!own_thread) life = std::unique_lock(lifecycle_lock_);
  if (!running_.load()) {
    if (stop_pending_ && !own_thread) {
      finish_stop();  // stopped from a callback or failed before: join now
      return;
    }
    feed_log(kLogError, "RecFeed::stop", "rec feed is not running!");
    return;
  }
  if (logging_in_.load()) {
    // No thread of the feed runs yet; the start takes down its login.
    running_.store(false);
    return;
  }
  stop_pending_.store(true);
  running_.store(false);
  playing_.store(false);
  // The threads asleep until woken (paused) see the running flag.
  push_pause_.wake();
  buffer_pause_.wake();
  // Nothing reaches the player from here on, also not from a thread that
  // is still finishing its pass.
  delivery_.set_callback(nullptr);
  // Wake a blocking record read or key-frame fetch of the buffer thread,
  // and the reads of the draw-command tasks.
  if (FetchGate* gate = current_gate()) {
    gate->close();
    gate->Release();
  }
  {
    GMAutoLock guard(task_gates_lock_);
    for (FetchGate* gate : task_gates_) gate->close();
  }
  if (own_thread) {
    // A callback of this feed stops it: its own thread cannot be joined
    // from inside. The threads see the running flag and end; the next
    // start or the destructor joins them.
    feed_log(kLogWarning, "RecFeed::stop", "stop from a thread of the feed: joined later");
    return;
  }
  finish_stop();
}

void RecFeed::finish_stop() {
  if (!stop_pending_.exchange(false)) return;
  for (std::thread* t : {&start_thread_, &buffer_thread_, &push_thread_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      // Only a feed destroyed from its own callback gets here (the exports
      // hand such a feed to another thread); leaving beats aborting.
      feed_log(kLogError, "RecFeed::finish_stop", "feed destroyed on its own thread");
      t->detach();
      continue;
    }
    t->join();
  }
  // A seek or draw-command task still running sees the running flag and
  // ends; the dealer is stopped before the assembler goes, which a seek
  // task replaces.
  if (dealer_started_) {
    dealer_.stop();
    dealer_started_ = false;
  }
  assembler_.reset();
  file_reader_.stop();
  stats_.stop();
  stats_.set_snapshot(nullptr);
}

void RecFeed::pause() {
  std::lock_guard lock(control_lock_);
  paused_.store(true);
  // The threads look again and go to sleep until the pause ends.
  push_pause_.wake();
  buffer_pause_.wake();
}

void RecFeed::resume() {
  std::lock_guard lock(control_lock_);
  // The clock first: a push thread that sees the pause lifted must also see
  // the re-anchor, or it would pace the next records by the time before the
  // pause and play the pause's worth of them at once.
  clock_.reanchor();
  paused_.store(false);
  push_pause_.wake();
  buffer_pause_.wake();
}

bool RecFeed::play_position(uint64_t& out) const {
  const int64_t shown = shown_play_time_.load();
  if (shown < 0) return false;
  out = static_cast<uint64_t>(shown);
  return true;
}

FetchGate* RecFeed::current_gate() {
  GMAutoLock guard(gate_lock_);
  if (gate_ != nullptr) gate_->AddRef();
  return gate_;
}

void RecFeed::command(int code, void* payload) {
  if (!running_.load()) return;  // stopped: the player hears nothing more
  if (DpCmdCallback callback = cmd_callback_.load()) callback(code, payload);
}

void RecFeed::sleep_ms(uint32_t ms) const {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void RecFeed::start_notify(const std::string& text) {
  feed_log(kLogError, "RecFeed::start_notify", "启动失败，失败原因：%s", text.c_str());
  DpCmdCallback callback = cmd_callback_.load();
  if (callback == nullptr) {
    feed_log(kLogError, "RecFeed::start_notify", "callback is null");
    return;
  }
  std::string copy = text;
  callback(kDpStartFailed, &copy);
}

void RecFeed::totaltime_notify() {
  uint64_t total = end_time_ - begin_time_;
  feed_log(kLogWarning, "RecFeed::totaltime_notify", "totaltime:%lld start %lld end %lld",
           static_cast<long long>(total), 0ll, static_cast<long long>(total));
  uint64_t payload[3] = {0, total, 0};
  command(kDpTotalTime, payload);
  feed_log(kLogWarning, "RecFeed::totaltime_notify", "totaltime notice finished");
}

void RecFeed::cache_empty_notify() {
  if (buffering_.load()) return;
  begin_cache_logged_ = false;
  const uint64_t end = queues_.item_end_time();
  const uint64_t front = queues_.item_front_time();
  feed_log(kLogWarning, "RecFeed::cache_empty_notify",
           "进入缓冲状态缓存一定量才能播放，m_item_end_time - m_item_front_time :%llums",
           static_cast<unsigned long long>(end > front ? end - front : 0));
  buffering_since_ = ticks_.now();
  buffering_.store(true);
  command(kDpBufferingBegins, nullptr);
}

void RecFeed::cache_not_empty_notify() {
  if (!buffering_.load()) return;
  const uint32_t now = ticks_.now();
  feed_log(kLogWarning, "RecFeed::cache_not_empty_notify",
           "整体缓冲时间%llums, 缓冲数据时间%llums, 缓冲数据个数:%llu",
           static_cast<unsigned long long>(tick_diff(now, buffering_since_)),
           static_cast<unsigned long long>(tick_diff(now, data_buffering_since_)),
           static_cast<unsigned long long>(queues_.play_size()));
  // The notice goes before the push thread is let go: the player hears
  // that buffering ended before anything of the position plays.
  command(kDpBufferingEnds, nullptr);
  clock_.reanchor();
  buffering_.store(false);
  push_pause_.wake();
}

void PauseHandshake::park_if_requested(const std::atomic<bool>& running, const char* what) {
  if (!request_.load()) return;
  const uint32_t since = system_ms_ticks().now();
  {
    std::unique_lock lock(mutex_);
    while (running.load()) {
      if (request_.load()) {
        acknowledged_.store(true);
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::milliseconds(RecFeed::kIdleWait),
                          [this] { return !request_.load(); });
        continue;
      }
      // Clear the acknowledgement before looking once more: a new request
      // that saw the old one must wait for a fresh acknowledgement.
      acknowledged_.store(false);
      if (!request_.load()) break;
    }
    acknowledged_.store(false);
  }
  feed_log(kLogWarning, what, "%s sleep %llums", what,
           static_cast<unsigned long long>(tick_diff(system_ms_ticks().now(), since)));
}

bool PauseHandshake::park(const std::atomic<bool>& running) {
  std::unique_lock lock(mutex_);
  request_.store(true);
  woken_ = true;
  changed_.notify_all();
  while (!acknowledged_.load()) {
    if (!running.load()) {
      request_.store(false);
      return false;
    }
    changed_.wait_for(lock, std::chrono::milliseconds(RecFeed::kIdleWait),
                      [this] { return acknowledged_.load(); });
  }
  return true;
}

void PauseHandshake::release() {
  {
    std::lock_guard lock(mutex_);
    request_.store(false);
  }
  changed_.notify_all();
}

void PauseHandshake::idle(uint32_t ms) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return woken_; });
  woken_ = false;
  idles_.fetch_add(1, std::memory_order_relaxed);
}

void PauseHandshake::idle_until_woken() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return woken_ || request_.load(); });
  woken_ = false;
  idles_.fetch_add(1, std::memory_order_relaxed);
}

void PauseHandshake::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  changed_.notify_all();
}

}  // namespace recfeed
