// The push side's account of which streams the player has been told about.
//
// Stream starts and stops become commands 0 and 1 exactly once each: a
// repeated start or a stop of a stream never started is logged and not
// sent. The draw mode keeps one drawing surface at a time: a shared
// document takes over from a whiteboard (whose stop is sent), and a
// whiteboard that starts while a document is shown is not announced. When
// the last user's last stream stops in the recording's last layout with
// nothing left to play, command 4 says playback is over.
//
// Threads: the push thread, or the seek task while the push thread is
// parked; not thread-safe by itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "recfeed/rec_feed_api.h"

namespace recfeed {

struct UserStreamInfo {
  uint32_t user_id = 0;
  bool video = false;
  bool audio = false;
  int data_mode = 0;  // 0 none, 1 shared document, 2 whiteboard
};

class StreamBook {
 public:
  enum DrawMode { kNoDrawing = 0, kDocumentDrawing = 1, kWhiteboardDrawing = 2 };

  // Where playback stands when a stop may end it.
  struct Position {
    bool last_layout = false;
    // Records still to be read or played: a stream of the last layout may
    // start after every one announced so far has stopped.
    bool more_to_play = false;
    uint64_t play_time = 0;  // ms from the recording's begin
    uint64_t total = 0;      // ms
  };
  using Notify = std::function<void(int code, const DpStreamState& state)>;

  StreamBook(int32_t meeting_id, Notify notify);
  // The meeting of the notices (known once the address is parsed).
  void set_meeting_id(int32_t meeting_id) { meeting_id_ = meeting_id; }

  void deal_stream_start_stop(uint32_t user_id, uint32_t media_type, bool start,
                              const Position& position);
  void notify_stream_state(const DpStreamState& state, const Position& position);
  // Playback is over although no stream stop said so (nothing readable was
  // left): command 4 unless it was sent.
  void end_playback();

  bool is_active(uint32_t user_id, uint32_t media_type) const {
    return active_.count({user_id, media_type}) != 0;
  }
  const std::set<std::pair<uint32_t, uint32_t>>& active() const { return active_; }
  bool all_ended() const { return all_ended_; }
  int draw_mode() const { return draw_mode_; }
  uint32_t draw_user() const { return draw_user_; }
  bool earlier_draw_requested() const { return earlier_draw_requested_; }
  void set_earlier_draw_requested() { earlier_draw_requested_ = true; }
  // Forgets every stream, user and the drawing (a seek announces anew).
  void clear();

 private:
  int32_t meeting_id_;
  Notify notify_;
  std::set<std::pair<uint32_t, uint32_t>> active_;  // (user id, media type)
  std::map<uint32_t, UserStreamInfo> users_;
  int draw_mode_ = kNoDrawing;
  uint32_t draw_user_ = 0;
  bool earlier_draw_requested_ = false;
  bool all_ended_ = false;
};

}  // namespace recfeed
