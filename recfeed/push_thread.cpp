// RecFeed: the push thread, the consumer of the play queue.
#include <string>

#include "recfeed/feed_log.h"
#include "recfeed/rec_feed.h"
#include "recfeed/record_format.h"

namespace recfeed {
namespace {

std::string record_text(const BodyRecord& r) {
  char text[256];
  snprintf(text, sizeof text, "%d-%s-%d msgid:%d frist_key_frame:%d protocol_type:%d fileid:%d offset:%lld",
           static_cast<int>(r.user_id), media_type_text(r.media_type), static_cast<int>(r.resource_id),
           static_cast<int>(r.message_id), r.byte0, r.data_type, static_cast<int>(r.file_id),
           static_cast<long long>(r.record_offset));
  return text;
}

bool is_draw_command(uint32_t message_id) {
  return message_id == kMsgDrawIncremental || message_id == kMsgDrawFull;
}

}  // namespace

StreamBook::Position RecFeed::position() const {
  StreamBook::Position p;
  p.last_layout = last_layout_;
  const uint64_t front = queues_.item_front_time();
  p.play_time = front > begin_time_ ? front - begin_time_ : 0;
  p.total = end_time_ > begin_time_ ? end_time_ - begin_time_ : 0;
  return p;
}

void RecFeed::deal_stream_start_stop(uint32_t user_id, uint32_t media_type, bool start) {
  const bool was_ended = book_.all_ended();
  StreamBook::Position at = position();
  // The last layout's streams need not overlap: one may begin after the
  // others stopped. Playback ends with the last of them; should no stop
  // come after the records still queued, the push thread ends it once
  // they are played.
  at.more_to_play = buffer_state_.load() != -1 || queues_.prebuffer_size() != 0 || queues_.play_size() != 0;
  book_.deal_stream_start_stop(user_id, media_type, start, at);
  draw_mode_.store(book_.draw_mode());
  if (book_.all_ended() && !was_ended) all_ended_.store(true);
}

bool RecFeed::nothing_left() {
  return buffer_state_.load() == -1 && !all_ended_.load() && queues_.prebuffer_size() == 0 &&
         queues_.play_size() == 0;
}

bool RecFeed::everything_played() { return nothing_left() && book_.active().empty(); }

void RecFeed::end_playback() {
  book_.end_playback();
  all_ended_.store(true);
}

void RecFeed::push_data_proc() {
  const OwnThreadMark mark(this);
  const char* const where = "RecFeed::push_data_proc";
  feed_log(kLogWarning, where, "运行数据条目处理线程");
  // The automatic seeks of this thread: one that a later one would repeat
  // (no seek between, no position beyond it) made no progress. That is
  // judged only once the seek was carried out: the task dealer may start it
  // well after it was queued (a loaded machine), and until then the play
  // queue stays as empty as it was.
  struct AutoSeeks {
    bool made = false;
    uint32_t count = 0;  // seek_count_ after it
    uint64_t at = 0;
    bool pending(uint32_t done) const { return made && static_cast<int32_t>(done - count) < 0; }
    bool repeats(uint32_t seeks, uint64_t position) const {
      return made && seeks == count && position <= at;
    }
    void note(uint32_t seeks, uint64_t position) {
      made = true;
      count = seeks;
      at = position;
    }
  } auto_seeks;
  while (running_.load()) {
    push_pause_.park_if_requested(running_, "push thead");
    if (!running_.load()) break;
    // What the queue holds while a seek is pending belongs to the position
    // being left: pushed, it would only keep the player's decoders busy
    // with pictures the seek throws away (a seek while paused resumes at
    // once, before its task parks this thread).
    if (seek_pending()) {
      push_pause_.idle(kIdleWait);
      continue;
    }
    if (paused_.load()) {
      // Until resume, a seek or stop wakes it.
      push_pause_.idle_until_woken();
      continue;
    }
    if (all_ended_.load()) {
      push_pause_.idle(kEmptyWait);
      continue;
    }
    if (buffering_.load()) {
      push_pause_.idle(kIdleWait);
      continue;
    }
    FeedItem item;
    if (!queues_.pop_play(item)) {
      if (everything_played()) {
        // Nothing is left to read or play and no stream is announced: no
        // stream stop will bring the end notice, so it is sent here.
        feed_log(kLogWarning, where, "everything read and played: playback ends");
        end_playback();
        continue;
      }
      if (auto_seeks.pending(seeks_done_.load())) {
        push_pause_.idle(kEmptyWait);
        continue;
      }
      const int64_t shown = shown_play_time_.load();
      // Nothing pushed yet: there is no position to restart buffering at.
      if (shown >= 0 && !all_ended_.load()) {
        const uint64_t at = static_cast<uint64_t>(shown);
        if (auto_seeks.repeats(seek_count_.load(), at)) {
          // The last automatic seek brought nothing further: another one
          // would only loop.
          feed_log(kLogError, where, "automatic seek to %llu made no progress: playback ends",
                   static_cast<unsigned long long>(at));
          end_playback();
          continue;
        }
        DpSeekRequest request;
        uint64_t last_end;
        {
          std::lock_guard lock(control_lock_);
          request = window_request_;
          last_end = index_manager_.timeline().last_layout_end();
        }
        if (at >= last_end) {
          // No seek starts at the recording's end. Once nothing is left to
          // read or play, the streams still announced will never see a
          // stop (one was lost), so the end notice is sent here; until
          // then what is still on its way may bring it.
          if (nothing_left()) {
            feed_log(kLogError, where,
                     "played to the end at %llu with %zu streams still announced: playback ends",
                     static_cast<unsigned long long>(at), book_.active().size());
            end_playback();
            continue;
          }
          push_pause_.idle(kEmptyWait);
          continue;
        }
        feed_log(kLogWarning, where, "数据已消耗完，主动触发拖动到%d", static_cast<int>(at));
        if (seek(at, request)) auto_seeks.note(seek_count_.load(), at);
      }
      push_pause_.idle(kEmptyWait);
      continue;
    }
    switch (item.kind) {
      case FeedItem::kLayout: push_layout(item); break;
      case FeedItem::kStreamChange: push_stream_change(item); break;
      case FeedItem::kData: push_data(item); break;
    }
  }
  feed_log(kLogWarning, where, "停止处理数据条目线程");
}

void RecFeed::push_layout(const FeedItem& item) {
  const char* const where = "RecFeed::push_data_proc";
  if (!item.layout) {
    feed_log(kLogError, where, "assert. layout item without a layout");
    return;
  }
  const DpLayout& layout = *item.layout;
  if (layout.differs(push_layout_)) {
    {
      std::lock_guard lock(control_lock_);
      window_request_ = DpSeekRequest{};
    }
    feed_log(kLogWarning, where, "布局信息:通知布局改变.%s", layout.text().c_str());
    // The player's own copy: the queued record stays as it is.
    DpLayout copy = layout;
    command(kDpLayoutChanged, &copy);
  } else {
    feed_log(kLogWarning, where, "布局信息：只是流改变，布局未改变. %s", layout.text().c_str());
  }
  push_layout_ = layout;
  last_layout_ = index_manager_.is_last_layout(push_layout_);
}

void RecFeed::push_stream_change(const FeedItem& item) {
  if (item.media_type == kMediaAudio && !config_.enable_audio) return;
  // The drawing stream was announced for the drawing user its records
  // carry, not for its own (0). An end that no record brought (a read that
  // failed, a stream leaving the layout) carries the stream's own, and an
  // end under that user would leave the drawing announced for ever: no
  // end notice would come.
  const uint32_t user = item.media_type == kMediaWhiteboard ? book_.draw_user() : item.user_id;
  if (item.left_layout) {
    // The receiver lets out what it holds and goes: a stream that comes
    // back into a later layout starts afresh from the key frame before its
    // return (its old receiver took the return for a jump in its own
    // numbering), and one that does not keeps no rings to the end.
    if (assembler_) assembler_->DelUserResource(item.user_id, item.resource_id);
    if (book_.is_active(user, item.media_type)) deal_stream_start_stop(user, item.media_type, false);
    return;
  }
  if (item.end) {
    // What the receiver still holds goes out before the player hears of
    // the end (it closes the participant's sound and window then): an
    // audio receiver's hold passes only while records come, and a push
    // thread that catches up after a stall may push a stream's last
    // seconds within one hold; a picture waits for a later tick than its
    // first piece's.
    if (assembler_) {
      // A sound stream that starts again later (a file whose clock stepped
      // back plays its later part first) starts a fresh receiver: the old
      // one took the earlier frames' numbers for frames it had passed.
      if (item.media_type == kMediaAudio) {
        assembler_->DelUserResource(item.user_id, item.resource_id);
      } else {
        assembler_->FlushUser(item.user_id, item.resource_id);
      }
    }
    deal_stream_start_stop(user, item.media_type, false);
    return;
  }
  feed_log(kLogWarning, "RecFeed::push_data_proc", "当前流%u-%s-%d，马上将发生大小流切换",
           item.user_id, media_type_text(item.media_type), static_cast<int>(item.resource_id));
  if (assembler_) assembler_->DelUserResource(item.user_id, item.resource_id);
}

void RecFeed::push_data(FeedItem& item) {
  const char* const where = "RecFeed::push_data_proc";
  BodyRecord& r = item.record;
  const long long layout_begin = static_cast<long long>(push_layout_.begin);
  const long long layout_end = static_cast<long long>(push_layout_.end);
  if (r.body.length == 0) {
    // The boundary marks of the draw-command stream carry no body: there
    // is nothing to hand on, and nothing went wrong.
    feed_log(kLogDebug, where, "current_layout[%lld,%lld] empty record. %s", layout_begin, layout_end,
             record_text(r).c_str());
    return;
  }
  ReadData::MergedData merged;
  if (!r.body.merge_data(merged)) {
    feed_log(kLogError, where, "current_layout[%lld,%lld] fail to merge data. %s", layout_begin,
             layout_end, record_text(r).c_str());
    return;
  }
  if (r.media_type == kMediaAudio && !config_.enable_audio) return;
  const uint64_t play_time = r.record_time > begin_time_ ? r.record_time - begin_time_ : 0;
  // What is read at the edges of a group that a stream goes on from is read
  // again by the next group; a stream's tail past its group's end is not.
  if (r.paced != 0 && !item.tail &&
      (play_time < push_layout_.begin || (play_time >= push_layout_.end && !last_layout_))) {
    feed_log(kLogDebug, where, "current_layout[%lld,%lld] discard redundancy data. %s playtime:%lldms",
             layout_begin, layout_end, record_text(r).c_str(), static_cast<long long>(play_time));
    return;
  }
  // Document annotations travel in the whiteboard stream; they belong to
  // the document and announce nothing.
  if (!(r.media_type == kMediaWhiteboard && r.data_type != 1) &&
      !book_.is_active(r.user_id, r.media_type)) {
    deal_stream_start_stop(r.user_id, r.media_type, true);
  }
  const bool draw = is_draw_command(r.message_id);
  if (!draw && r.data_type != 0) {
    feed_log(kLogError, where, "assert. illeage data. userid:%d media type:%d resid:%d datatype:%d msgid:%d",
             static_cast<int>(r.user_id), static_cast<int>(r.media_type),
             static_cast<int>(r.resource_id), r.data_type, static_cast<int>(r.message_id));
    return;
  }
  if (r.paced != 0) {
    const uint64_t front = queues_.item_front_time();
    if (r.record_time >= front) {
      const bool in_order = play_notice_.playtime_notify(r.record_time, begin_time_, end_time_);
      // Frames that are due go out before this record's pacing wait.
      if (assembler_) {
        assembler_->CheckTimeout();
        // After a seek or unpaced records, all of them (see
        // deliver_held_frames), as soon as their tick has passed.
        if (held_frames_) assembler_->DeliverDueVideo();
      }
      if (in_order) {
        // Only a seek parks this thread. Waiting on for a record of the
        // position the seek leaves would hold the seek up to a record's
        // interval, and the record is of no use after it.
        if (!clock_.play_time_control(r.record_time, running_, [this] { deliver_held_frames(); },
                                      [this] { return push_pause_.requested(); }))
          return;
      } else {
        feed_log(kLogError, where, "aseert");
      }
      queues_.set_item_front_time(r.record_time);
      shown_play_time_.store(static_cast<int64_t>(play_time));
    } else if (r.message_id != kMsgDrawFull) {
      feed_log(kLogWarning, where,
               "assert时间乱序%lldms. record time:%lld playtime:%lld userid:%d meida_type:%s resid:%d msgid:%d fileid:%d offset:%lld",
               static_cast<long long>(front - r.record_time), static_cast<long long>(r.record_time),
               static_cast<long long>(play_time), static_cast<int>(r.user_id),
               media_type_text(r.media_type), static_cast<int>(r.resource_id),
               static_cast<int>(r.message_id), static_cast<int>(r.file_id),
               static_cast<long long>(r.record_offset));
    }
  }
  feed_log(play_time < push_layout_.begin + 1000 ? kLogWarning : kLogDebug, where,
           "current_layout[%lld,%lld]. %s. playtime:%lldms record time:%llums", layout_begin,
           layout_end, record_text(r).c_str(), static_cast<long long>(play_time),
           static_cast<unsigned long long>(r.record_time));
  if (draw) {
    feed_log(kLogDebug, where, "准备处理绘图命令 数据类型:%d 消息ID:%d 长度：%d 时间 %lld", r.data_type,
             static_cast<int>(r.message_id), static_cast<int>(r.body.length),
             static_cast<long long>(r.record_time));
    deal_draw_cmd(r.data_type == 1, r.message_id == kMsgDrawFull, merged.data(),
                  static_cast<int>(r.body.length), r);
    return;
  }
  if (!assembler_) return;
  if (r.decode_only != 0) delivery_.decode_only_through(r.user_id, r.resource_id, r.record_time);
  if (r.lead_in != 0) delivery_.lead_in_at(r.user_id, r.resource_id, r.record_time);
  MediaRecordInfo info;
  info.record_time = r.record_time;
  info.tick_time = 0;
  info.message_id = static_cast<int32_t>(r.message_id);
  info.data_type = r.data_type;
  info.from_record = true;
  info.user_id = r.user_id;
  info.resource_id = r.resource_id;
  info.media_type = r.media_type;
  // The runs of a sound file whose clock stepped back may overlap in time
  // and reach the assembler interleaved: each is gathered on its own.
  if (r.media_type == kMediaAudio) info.run = r.run;
  assembler_->InputMediaData(&info, reinterpret_cast<const uint8_t*>(merged.data()),
                             r.body.length);
  last_input_tick_ = ticks_.now();
  if (r.paced == 0) {
    // Unpaced records come in a burst (key frames, the lead-in to a seek
    // point): their frames go out as they complete, not one per later
    // paced record.
    assembler_->DeliverDueVideo();
    held_frames_ = true;
  }
}

void RecFeed::deliver_held_frames() {
  if (!held_frames_ || !assembler_) return;
  held_frames_ = false;
  // A complete frame is due only in a later tick than its first piece's.
  clock_.wait_past(last_input_tick_, running_);
  assembler_->DeliverDueVideo();
}

}  // namespace recfeed
