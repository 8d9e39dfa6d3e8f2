/*
 * Turns stream starts and stops into notices for the player and decides when playback is over.
 * deal_stream_start_stop settles the drawing mode first and drops whiteboard events that must stay
 * unseen; the rest go to notify_stream_state, which checks them against the flags in users_ before
 * calling notify_. When a stop empties users_, the given position decides whether the end is
 * announced. end_playback shares all_ended_ with that path, and clear resets it together with the
 * streams.
 */
#include "recfeed/stream_book.h"

#include <string>

#include "recfeed/feed_log.h"
#include "recfeed/layout_timeline.h"
#include "recfeed/record_format.h"

namespace recfeed {
namespace {

const char* draw_mode_text(int mode) {
  switch (mode) {
    case StreamBook::kNoDrawing: return "非绘图模式";
    case StreamBook::kDocumentDrawing: return "数据分享绘图模式";
    case StreamBook::kWhiteboardDrawing: return "白板绘图模式";
    default:
      feed_log(kLogError, "RecFeed::deal_stream_start_stop", "unkonw draw mode %d", mode);
      return "未知模式";
  }
}

}  // namespace

// notify must hold a callable, since calling an empty std::function throws.
StreamBook::StreamBook(int32_t meeting_id, Notify notify)
    : meeting_id_(meeting_id), notify_(std::move(notify)) {}

// Sends no stops for the streams it forgets. Resetting all_ended_ lets the end be announced again
// after a seek back; the meeting id stays.
void StreamBook::clear() {
  active_.clear();
  users_.clear();
  draw_mode_ = kNoDrawing;
  draw_user_ = 0;
  earlier_draw_requested_ = false;
  all_ended_ = false;
}

void StreamBook::deal_stream_start_stop(uint32_t user_id, uint32_t media_type, bool start,
                                        const Position& position) {
  const char* const where = "RecFeed::deal_stream_start_stop";
  if (start && media_type == kMediaDocument) {
    if (draw_mode_ == kWhiteboardDrawing) {
      feed_log(kLogWarning, where, "白板模式中遇到数据分享流开始，停止白板流");
      // The document starts right after: this stop never ends playback.
      Position going_on = position;
      going_on.last_layout = false;
      // Has to come before draw_user_ is overwritten below, because the stop must name the
      // whiteboard's user, not the document's.
      notify_stream_state({meeting_id_, draw_user_, 0, static_cast<int32_t>(kMediaWhiteboard), 1},
                          going_on);
    }
    draw_mode_ = kDocumentDrawing;
    draw_user_ = user_id;
    earlier_draw_requested_ = false;
  } else if (start && media_type == kMediaWhiteboard) {
    // Returns before the notice, so a whiteboard start during a document, or a second one during a
    // whiteboard, leaves no trace in active_ or users_.
    if (draw_mode_ != kNoDrawing) return;
    draw_mode_ = kWhiteboardDrawing;
    draw_user_ = user_id;
    earlier_draw_requested_ = false;
  } else if (!start && media_type == kMediaDocument) {
    feed_log(kLogWarning, where, "数据分享流结束");
    if (draw_mode_ == kDocumentDrawing) {
      draw_mode_ = kNoDrawing;
      draw_user_ = 0;
    } else {
      feed_log(kLogError, where, "逻辑错误!!停止数据分享流，但当前处于%s",
               draw_mode_text(draw_mode_));
    }
  } else if (!start && media_type == kMediaWhiteboard) {
    // A whiteboard that a document replaced has already had its stop sent, and one that was never
    // announced needs none.
    if (draw_mode_ != kWhiteboardDrawing) return;
    draw_mode_ = kNoDrawing;
    draw_user_ = 0;
  }
  // Audio and video match no branch above and come straight here. State 0 is a start and 1 a stop,
  // and the same number becomes the notice code.
  notify_stream_state({meeting_id_, user_id, 0, static_cast<int32_t>(media_type), start ? 0 : 1},
                      position);
}

void StreamBook::end_playback() {
  if (all_ended_) return;
  all_ended_ = true;
  notify_(kDpAllStreamsEnded, DpStreamState{meeting_id_, 0, 0, 0, 4});
}

void StreamBook::notify_stream_state(const DpStreamState& state, const Position& position) {
  const char* const where = "RecFeed::notify_stream_state";
  const bool start = state.state == 0;
  const uint32_t media_type = static_cast<uint32_t>(state.media_type);
  const std::pair<uint32_t, uint32_t> key{state.user_id, media_type};
  // A mismatch in active_ is only logged; the flags in users_ decide below whether the notice goes
  // out.
  if (start) {
    if (!active_.insert(key).second) feed_log(kLogError, where, "assert");
  } else if (active_.erase(key) == 0) {
    feed_log(kLogError, where, "assert");
  }
  const std::string type = media_type_text(media_type);
  auto not_started = [&] {
    feed_log(kLogError, where, "流在没有开始的状态下收到结束通知 meetingid:%d userid:%d resid:%d type:%s",
             state.meeting_id, static_cast<int>(state.user_id), state.resource_id, type.c_str());
  };
  auto user = users_.find(state.user_id);
  if (user == users_.end()) {
    if (!start) {
      not_started();
      return;
    }
    user = users_.emplace(state.user_id, UserStreamInfo{state.user_id}).first;
  } else {
    UserStreamInfo& info = user->second;
    bool was_set = false;
    if (media_type == kMediaVideo) {
      was_set = info.video;
    } else if (media_type == kMediaAudio) {
      was_set = info.audio;
    } else if (media_type == kMediaDocument || media_type == kMediaWhiteboard) {
      // data_mode holds one value, so a user has either a document or a whiteboard, not both.
      was_set = info.data_mode == (media_type == kMediaDocument ? 1 : 2);
    }
    if (start && was_set) {
      feed_log(kLogError, where, "流重复开始 meetingid:%d userid:%d resid:%d type:%s",
               state.meeting_id, static_cast<int>(state.user_id), state.resource_id, type.c_str());
      return;
    }
    if (!start && !was_set) {
      not_started();
      return;
    }
  }
  UserStreamInfo& info = user->second;
  switch (media_type) {
    case kMediaVideo: info.video = start; break;
    case kMediaAudio: info.audio = start; break;
    case kMediaDocument: info.data_mode = start ? 1 : 0; break;
    case kMediaWhiteboard: info.data_mode = start ? 2 : 0; break;
    default: feed_log(kLogError, where, "unknown media type %d", state.media_type); break;
  }
  feed_log(kLogMessage, where, "通知流%s meeting id:%d user id:%d resource id:%d meida type:%s",
           start ? "开始" : "结束", state.meeting_id, static_cast<int>(state.user_id),
           state.resource_id, type.c_str());
  DpStreamState sent = state;
  notify_(state.state, sent);
  // A user leaves the book only with the last flag cleared: with video and audio running, the
  // video's stop returns here and the audio's stop goes on.
  if (start || info.video || info.audio || info.data_mode != 0) return;
  feed_log(kLogMessage, where, "userid %d 的所有流结束", static_cast<int>(state.user_id));
  // info refers into this entry and must not be used after the erase.
  users_.erase(user);
  if (!users_.empty()) return;
  if (position.last_layout && !position.more_to_play) {
    feed_log(kLogWarning, where, "所有流结束，停止播放。");
    // Set before the call, so a callback that asks all_ended() already gets true.
    all_ended_ = true;
    notify_(kDpAllStreamsEnded, DpStreamState{meeting_id_, 0, 0, 0, 4});
  } else {
    feed_log(kLogWarning, where, "所有流结束，但是当前播放时间(%lld)还为达到结束时间(%lld)",
             static_cast<long long>(position.play_time), static_cast<long long>(position.total));
  }
}

}  // namespace recfeed
