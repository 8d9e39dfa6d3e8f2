// RecFeed: seeking and window-mode changes.
#include "recfeed/feed_log.h"
#include "recfeed/rec_feed.h"
#include "recfeed/record_format.h"

namespace recfeed {

bool Seeker::do_task(uint64_t play_time, const DpSeekRequest& request, TaskDealer& dealer) {
  GMAutoLock guard(lock_);
  if (!idle_) {
    feed_log(kLogWarning, "Seeker::do_task", "前一次拖动未完成，本次拖动放弃执行. playtime:%lld",
             static_cast<long long>(play_time_));
    return false;
  }
  requested_at_ = system_ms_ticks().now();
  play_time_ = play_time;
  request_ = request;
  idle_ = false;
  if (!dealer.add(this)) {
    idle_ = true;
    return false;
  }
  return true;
}

void Seeker::execute() {
  const OwnThreadMark mark(&feed_);
  uint64_t play_time;
  DpSeekRequest request;
  uint32_t requested_at;
  {
    GMAutoLock guard(lock_);
    play_time = play_time_;
    request = request_;
    requested_at = requested_at_;
  }
  const uint32_t started = system_ms_ticks().now();
  feed_log(kLogWarning, "Seeker::excute", "开始执行拖动 palytime:%lld, %llums后开始执行",
           static_cast<long long>(play_time),
           static_cast<unsigned long long>(tick_diff(started, requested_at)));
  const bool push_parked = feed_.do_seek(play_time, request);
  feed_log(kLogWarning, "Seeker::excute", "do_seek take %llums",
           static_cast<unsigned long long>(tick_diff(system_ms_ticks().now(), started)));
  feed_log(kLogWarning, "Seeker::excute", "拖动结束 palytime:%lld", static_cast<long long>(play_time));
  // Embedded in the feed: not deleted here. Idle before the push thread
  // goes on: a play-time notice of the new position means the seek is done
  // (a window-mode change may follow it). Under the lock, so a next seek is
  // accepted only after the release: its park must not meet this one's
  // acknowledgement.
  GMAutoLock guard(lock_);
  idle_ = true;
  feed_.seeks_done_.fetch_add(1);
  // The push thread held still while the seek was pending; one given up
  // before it parked that thread lets it look again at once.
  if (push_parked) {
    feed_.push_pause_.release();
  } else {
    feed_.push_pause_.wake();
  }
}

bool RecFeed::seek(uint64_t play_time_ms, const DpSeekRequest& request) {
  std::lock_guard lock(control_lock_);
  // Before the index is loaded there is no layout, so the end is 0.
  const uint64_t last_end = playing_.load() ? index_manager_.timeline().last_layout_end() : 0;
  if (play_time_ms >= last_end) {
    feed_log(kLogError, "RecFeed::seek", "playtime:%lld 超过最后一个layout 结束时间:%lld",
             static_cast<long long>(play_time_ms), static_cast<long long>(last_end));
    return false;
  }
  if (!running_.load() || !seeker_.do_task(play_time_ms, request, dealer_)) return false;
  seek_count_.fetch_add(1);
  window_request_ = request;
  return true;
}

void RecFeed::notify_stream_end_when_seek(const StreamGroup& first) {
  for (const auto& [user_id, media_type] : book_.active()) {
    bool goes_on = false;
    for (const StreamSlot& slot : first.slots) {
      if (slot.present != 0 && slot.user_id == user_id && slot.media_type == media_type) {
        goes_on = true;
        break;
      }
    }
    if (goes_on) continue;
    feed_log(kLogWarning, "RecFeed::notify_stream_end_when_seek", "通知流结束 uerid:%d mediatype:%d",
             static_cast<int>(user_id), static_cast<int>(media_type));
    DpStreamState state{name_.meeting_id, user_id, 0, static_cast<int32_t>(media_type), 1};
    command(kDpStreamStopped, &state);
  }
  book_.clear();
}

bool RecFeed::do_seek(uint64_t t, const DpSeekRequest& request) {
  const char* const where = "RecFeed::do_seek";
  if (!running_.load()) return false;
  std::vector<StreamGroup> groups;
  if (!index_manager_.get_stream_groups(t, request, groups)) {
    feed_log(kLogError, where, "cant find stream group for playtime.%lld", static_cast<long long>(t));
    return false;
  }
  if (groups.empty()) {
    feed_log(kLogError, where, "stream_groups is empty for playtime.%lld", static_cast<long long>(t));
    return false;
  }
  uint32_t since = system_ms_ticks().now();
  auto took = [&since]() {
    const uint32_t now = system_ms_ticks().now();
    const auto ms = static_cast<unsigned long long>(tick_diff(now, since));
    since = now;
    return ms;
  };
  // Park the buffer thread: closing the gate cuts a read it waits for.
  if (FetchGate* gate = current_gate()) {
    gate->close();
    gate->Release();
  }
  if (!buffer_pause_.park(running_)) return false;  // stopping
  feed_log(kLogWarning, where, "wait fethch thread paused takes %llums", took());
  {
    GMAutoLock guard(gate_lock_);
    gate_->Release();
    gate_ = new FetchGate;
    gate_->AddRef();
  }
  // Buffering is announced once the push thread is parked: nothing of the
  // old position reaches the client after the notice.
  if (!push_pause_.park(running_)) {
    buffer_pause_.release();
    return false;
  }
  cache_empty_notify();
  feed_log(kLogWarning, where, "wait push thread paused. take %llums", took());
  assembler_.reset();
  delivery_.forget_decode_only();
  feed_log(kLogWarning, where, "destroy frame maker take %llums", took());
  queues_.clear();
  feed_log(kLogWarning, where, "clear data queue take %llums", took());
  notify_stream_end_when_seek(groups.front());
  draw_mode_.store(StreamBook::kNoDrawing);
  {
    GMAutoLock guard(key_frames_fetched_lock_);
    key_frames_fetched_.clear();
  }
  push_layout_ = DpLayout{};
  push_layout_.windows.clear();
  last_layout_ = false;
  queue_layout(t);
  file_reader_.recycle_when_seek(t);
  clock_.reanchor();
  play_notice_.reset();
  all_ended_.store(false);
  shown_play_time_.store(static_cast<int64_t>(t));  // what the player shows until a push
  paused_.store(false);
  buffer_state_.store(0);
  recorder_.reset(std::move(groups));
  recorder_.move2group(0);
  buffer_pause_.release();
  assembler_ = std::make_unique<MEET_MRConverTool>(ticks_);
  assembler_->set_owner(&delivery_);
  held_frames_ = true;  // the seek point's picture goes out before the first wait
  return true;
}

}  // namespace recfeed
