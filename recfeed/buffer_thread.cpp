// RecFeed: the buffer thread, the producer of the play queue.
#include "recfeed/feed_log.h"
#include "recfeed/rec_feed.h"
#include "recfeed/record_format.h"
#include "storage/common/sa_error.h"

namespace recfeed {
namespace {

bool is_draw_command(uint32_t message_id) {
  return message_id == kMsgDrawIncremental || message_id == kMsgDrawFull;
}

// Failures that reading the same place again cannot mend.
bool permanent_failure(int error) {
  return error == kErrBadRecord || error == kErrPastEnd || error == kErrHeaderNotContiguous ||
         error == kErrRangeUnreadable || error == static_cast<int>(sa_err::kNoEntry) ||
         error == static_cast<int>(sa_err::kPathNotFound) ||
         error == static_cast<int>(sa_err::kEndOfFile);
}

constexpr uint32_t kMessageStreamEnd = 8119;

}  // namespace

void RecFeed::queue_layout(uint64_t play_time) {
  if (!index_manager_.get_new_layout(play_time, buffer_layout_)) {
    feed_log(kLogError, "RecFeed::queue_layout", "assert");
    return;
  }
  FeedItem item;
  item.kind = FeedItem::kLayout;
  item.layout = std::make_shared<const DpLayout>(buffer_layout_);
  queues_.append_play(std::move(item));
}

void RecFeed::update_buffer_state(int64_t result) {
  if (result == 0) return;
  const int64_t state = buffer_state_.load();
  if (result == -1 && state == -1) feed_log(kLogError, "RecFeed::update_buffer_state", "assert");
  if (result > 0 && state > 0) feed_log(kLogError, "RecFeed::update_buffer_state", "assert");
  buffer_state_.store(result);
}

bool RecFeed::read_records(FetchGate* gate) {
  const size_t count = recorder_.reader_count();
  if (count == 0) {
    // A group without a readable stream: go on to the next one.
    const int64_t r = recorder_.advance_if_idle();
    update_buffer_state(r);
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    StreamReader reader;
    if (recorder_.next_reader(reader) != 0) {
      update_buffer_state(recorder_.advance_if_idle());
      return false;
    }
    const StreamSlot& slot = reader.slot;
    const std::string file = make_data_file_name(name_.directory, slot.user_id, slot.media_type,
                                                 slot.resource_id, reader.file_id);
    BodyRecord record;
    const int error = file_reader_.get_body(file, reader.offset, record, gate);
    if (error == kErrGateClosed) return true;
    const bool ok = error == 0;
    if (!ok) {
      feed_log(kLogError, "RecFeed::read_records", "fail to read %s:%llu. %s", file.c_str(),
               static_cast<unsigned long long>(reader.offset), sa_str_error(error));
    }
    const uint64_t play_time =
        ok && record.record_time > begin_time_ ? record.record_time - begin_time_ : 0;
    // A sound stream that ends in this group may end after the group does
    // (a stretch that stops less than 2 s after another begins or ends):
    // what it holds from the group's end on is read here only, and it needs
    // no window to be heard. A picture past the group's end would show in
    // no window of the next layout: it is cut as before.
    const auto is_tail = [&](uint64_t at) {
      return slot.media_type == kMediaAudio && slot.ends_here != 0 && at >= buffer_layout_.end;
    };
    const bool tail = ok && is_tail(play_time);
    ReadOutcome outcome;
    const int64_t r = recorder_.read_finish(ok, reader.index, play_time,
                                            ok ? record.body.length + kDataHeaderSize : 0, outcome,
                                            !ok && permanent_failure(error));
    if (ok && !outcome.dropped && play_time >= buffer_layout_.begin &&
        (is_draw_command(record.message_id) || record.data_type == 0)) {
      record.key_frame_sn = buffer_key_frames(play_time, reader, gate);
      if (gate->closed()) return true;
      record.paced = 1;
      if (reader.range_index < slot.ranges.size()) record.run = slot.ranges[reader.range_index].run;
      FeedItem item = FeedItem::of_record(record);
      item.tail = tail;
      // The stream the tail is of (a drawing's records carry the drawer).
      item.user_id = slot.user_id;
      item.media_type = slot.media_type;
      item.resource_id = slot.resource_id;
      queues_.queue_prebuffer(std::move(item));
    }
    if (outcome.ends || outcome.switches) {
      const bool marks_stream =
          !ok || outcome.dropped ||
          (is_draw_command(record.message_id) && record.data_type == 1) ||
          record.message_id == kMessageStreamEnd || record.data_type == 0;
      if (marks_stream) {
        if (slot.media_type == kMediaVideo || slot.media_type == kMediaDocument) {
          forget_key_frames(slot.key());
        }
        FeedItem change;
        change.kind = FeedItem::kStreamChange;
        const bool use_record = ok && !outcome.dropped;
        change.time = use_record ? record.record_time : begin_time_ + outcome.previous;
        change.user_id = ok ? record.user_id : slot.user_id;
        change.media_type = ok ? record.media_type : slot.media_type;
        change.resource_id = slot.resource_id;
        change.end = outcome.ends;
        // The stop goes after the tail whether or not its own record could
        // be read: its time says where it lies.
        change.tail = is_tail(change.time > begin_time_ ? change.time - begin_time_ : 0);
        queues_.queue_prebuffer(std::move(change));
      }
    }
    update_buffer_state(r);
    if (r != 0) return false;
    if (!ok) sleep_ms(kIdleWait);  // a failing stream is tried again, not spun on
  }
  return false;
}

void RecFeed::idle_buffer() {
  // Paused, nothing is played from the buffer: only resume, a seek or stop
  // changes what it needs, and each wakes the thread.
  if (paused_.load()) {
    buffer_pause_.idle_until_woken();
  } else {
    buffer_pause_.idle(kEmptyWait);
  }
}

void RecFeed::buffer_data_proc() {
  const OwnThreadMark mark(this);
  const char* const where = "RecFeed::buffer_data_proc";
  while (running_.load()) {
    buffer_pause_.park_if_requested(running_, "fetch thead");
    if (!running_.load()) break;
    if (buffer_state_.load() == -1 || all_ended_.load()) {
      // Everything is read: what is buffered is all there will be.
      if (buffering_.load()) {
        queues_.move_prebuffer_queue(true);
        cache_not_empty_notify();
      }
      idle_buffer();
      continue;
    }
    uint64_t newest = 0;
    const uint64_t front = queues_.item_front_time();
    if (front != 0 && queues_.newest_prebuffer_data(newest)) {
      file_reader_.recycle_during_play(front > begin_time_ ? front - begin_time_ : 0,
                                       newest > begin_time_ ? newest - begin_time_ : 0,
                                       ticks_.now());
    }
    const uint64_t min_cache = static_cast<uint64_t>(config_.min_cache_time) * 1000;
    const uint64_t end = queues_.item_end_time();
    const uint64_t buffered = end > front ? end - front : 0;
    const uint64_t high_water = config_.cache_byte_limit / 100 *
                                static_cast<uint64_t>(config_.high_water < 0 ? 0 : config_.high_water);
    const bool need = buffering_.load() || buffered <= min_cache || !config_.enable_recycle ||
                      stats_.cached_bytes() < high_water;
    if (!need) {
      idle_buffer();
      continue;
    }
    FetchGate* gate = current_gate();
    const bool cut = read_records(gate);
    gate->Release();
    if (cut) continue;
    const int64_t state = buffer_state_.load();
    if (state == 0 || state == -1) {
      queues_.move_prebuffer_queue(state == -1);
    } else {
      // The next group's records begin at its start; the tails of streams
      // that ended in this group wait to play among them.
      queues_.finish_group(begin_time_ + static_cast<uint64_t>(state));
      // A stream still running that the next layout has no window for
      // (more participants than windows) stops here; else it would stay
      // announced to the end and the end notice would never come.
      for (const StreamSlot& slot : recorder_.left_streams()) {
        // When it comes back into a later layout its pictures need their
        // key frame again.
        if (slot.media_type == kMediaVideo || slot.media_type == kMediaDocument) {
          forget_key_frames(slot.key());
        }
        FeedItem change;
        change.kind = FeedItem::kStreamChange;
        change.time = begin_time_ + static_cast<uint64_t>(state);
        change.user_id = slot.user_id;
        change.media_type = slot.media_type;
        change.resource_id = slot.resource_id;
        change.end = true;
        change.left_layout = true;
        // A stream whose tail still waits goes after it, not before.
        uint64_t tail_end = 0;
        if (queues_.held_tail_end(slot.key(), tail_end)) {
          change.time = tail_end;
          change.tail = true;
          queues_.queue_prebuffer(std::move(change));
        } else {
          queues_.append_play(std::move(change));
        }
      }
      queue_layout(static_cast<uint64_t>(state));
      buffer_state_.store(0);
    }
    if (buffering_.load()) {
      if (!begin_cache_logged_) {
        begin_cache_logged_ = true;
        feed_log(kLogWarning, where, "begin cache data");
        data_buffering_since_ = ticks_.now();
      }
      const uint64_t item_end = queues_.item_end_time();
      const uint64_t item_front = queues_.item_front_time();
      if (item_end < item_front) feed_log(kLogError, where, "logic errror");
      if ((item_end > item_front && item_end - item_front > min_cache) ||
          (item_end != 0 && item_end >= end_time_)) {
        cache_not_empty_notify();
      }
    }
  }
}

}  // namespace recfeed
