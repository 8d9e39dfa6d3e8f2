// The participants' streams and the routing of recorded frames: the part of
// DataCoordinator that turns the feed's stream start and stop commands into
// media framework streams and display windows, and its frames into
// PushFrame calls and draw commands paced on the record clock.
#include <cstdio>
#include <utility>
#include <vector>

#include "avcore/audio/audio_packet.h"
#include "avcore/include/zr_media_render.h"
#include "avcore/video/video_packet_writer.h"
#include "platform/clock.h"
#include "player/core/data_coordinator.h"
#include "player/core/window_request_gate.h"
#include "player/player_log.h"
#include "recfeed/layout_timeline.h"

namespace {

// The feed's media types. Document carries both pictures (data_type 0) and draw commands;
// whiteboard carries draw commands only. The closing log of deal_convert_stop_msg compares types
// with <= and >=, so the order of the four values matters.
constexpr int32_t kMediaVideo = 1;
constexpr int32_t kMediaAudio = 2;
constexpr int32_t kMediaDocument = 3;
constexpr int32_t kMediaWhiteboard = 4;
constexpr int32_t kAnnotationUser = 2;  // user id the engine files document streams under
constexpr int32_t kWhiteBoardManager = 1;
constexpr int kAspectKeepRatio = -2;
constexpr int kAspectFitInside = 0;
constexpr uint64_t kQosIntervalMs = 2000;
// The length given to GetQos. report_qos also writes a NUL at this index, so qos_text_ must hold
// at least one byte more, 1048577.
constexpr int kQosTextMax = 1048576;

// Only logs the loss; the stream and its entry are left alone. A null description is replaced
// because printing null through %s is undefined.
void DevLostCb(int stream_id, const char* description, int need_restart) {
  COORDINATOR_LOG(3, "DevLostCb", "streamid %d description %s need_restart %d", stream_id,
                  description != nullptr ? description : "", need_restart);
}

// The id as decimal text, "17" for user 17. start_audio and start_view both pass it to
// CreateStream as the sync id, so a participant's sound and picture carry the same one.
ParticipantEntry new_entry(int32_t user_id) {
  ParticipantEntry entry;
  entry.sys_id = std::to_string(user_id);
  return entry;
}

std::string rect_text(const ParticipantEntry::Rect& r) {
  // Room enough: the labels take 20 characters and four ints at most 11 each, 65 bytes with the
  // NUL.
  char text[96];
  std::snprintf(text, sizeof text, "x:%d y:%d width:%d height:%d", r.x, r.y, r.width, r.height);
  return text;
}

// The picture as it goes to its stream, on record time: an unstamped one
// stamped with its record time, a stamped one's stamp taken from its
// sender's clock to the record time; its own bytes when it is already
// there or is no picture, else a copy valid until the thread's next call.
const uint8_t* picture_on_record_time(SenderClocks& clocks, int32_t user, const uint8_t* packet, int32_t length,
                                      uint64_t record_time) {
  // Each of the three packet helpers has a buffer of its own. deal_data feeds this function's
  // result into decode_only_picture, which would read and write the same vector if they shared
  // one.
  thread_local std::vector<uint8_t> copy;
  uint64_t own = 0;
  if (!avcore::ReadVideoPacketStamp(packet, length, &own)) return packet;
  // An unstamped picture (own 0) at record time 5000 gets stamp 5000 and goes out as a copy. One
  // stamped 5000 whose converted time is also 5000 is returned as it came, without a copy.
  const int64_t stamp = own == 0 ? static_cast<int64_t>(record_time)
                                 : clocks.ToRecordTime(user, static_cast<int64_t>(own), static_cast<int64_t>(record_time));
  if (static_cast<uint64_t>(stamp) == own) return packet;
  return avcore::RestampVideoPacket(packet, length, stamp, &copy) ? copy.data() : packet;
}

// A sound packet as it goes to its stream, its stamp taken from its
// sender's clock to the record time (the same terms).
const uint8_t* sound_on_record_time(SenderClocks& clocks, int32_t user, const uint8_t* packet, int32_t length,
                                    uint64_t record_time) {
  thread_local std::vector<uint8_t> copy;
  uint64_t own = 0;
  if (!avcore::audio::ReadAudioPacketStamp(packet, length, &own)) return packet;
  // Unlike in the picture's case, a stamp of 0 is converted like any other here. Picture and sound
  // go through the same clocks object under the same user id.
  const int64_t stamp = clocks.ToRecordTime(user, static_cast<int64_t>(own), static_cast<int64_t>(record_time));
  if (static_cast<uint64_t>(stamp) == own) return packet;
  return avcore::audio::RestampAudioPacket(packet, length, static_cast<uint64_t>(stamp), &copy) ? copy.data() : packet;
}

// A picture that only leads the decoder to a seek point, marked so its
// stream decodes it without showing it (a copy valid until the thread's
// next call).
const uint8_t* decode_only_picture(const uint8_t* packet, int32_t length) {
  thread_local std::vector<uint8_t> copy;
  // When the packet cannot be marked it goes on unmarked, so the decoder still gets the data that
  // later pictures may depend on.
  return avcore::MarkVideoPacketDecodeOnly(packet, length, &copy) ? copy.data() : packet;
}

}  // namespace

// Asks the GUI for a window; 0 means none. Callers look at the gate again after a 0: closed ends
// the start, while with an open gate they go on without a window. They call this without holding
// users_lock_, so the GUI side may take its time or call back into the coordinator.
uint64_t DataCoordinator::acquire_window(int32_t user_id, bool is_data, bool show_window) {
  // A stop has begun: no new window is handed out.
  if (window_request_gate().closed()) return 0;
  return callbacks_.acquire_window_handle_cb(user_id, is_data, show_window);
}

// Despite its name, close_camera is a reason code: one of kReleaseGiveBack, kReleaseCameraClosed,
// kReleaseNoOpenGl or kReleaseStartFailed. It is called with users_lock_ free, like
// acquire_window.
void DataCoordinator::release_window(uint64_t handle, int32_t close_camera) {
  callbacks_.release_window_cb(static_cast<int64_t>(handle), close_camera);
}

// Starts one stream in three steps: copy the entry under the lock, do the slow window and
// framework calls on the copy without it, then lock again and record the result. The entry may
// change in between, so start_audio and start_view test it anew and undo their own work when they
// come too late.
void DataCoordinator::deal_convert_start_msg(int32_t user_id, int32_t media_type) {
  COORDINATOR_LOG(1, "DataCoordinator::deal_convert_start_msg", " user_id %d type %d", user_id, media_type);
  ParticipantEntry snapshot;
  {
    std::unique_lock lock(users_lock_);
    auto it = users_.find(user_id);
    if (it == users_.end()) {
      COORDINATOR_LOG(1, "DataCoordinator::deal_convert_start_msg", "not find user %d", user_id);
      it = users_.emplace(user_id, new_entry(user_id)).first;
    }
    // A copy, not a reference: the entry may be erased as soon as the lock is released.
    snapshot = it->second;
  }
  COORDINATOR_LOG(1, "DataCoordinator::deal_convert_start_msg",
                  "user_id %d audio_id %d video_id %d doc_vid %d window_hd %llu doc_whd %llu close_camera %d", user_id,
                  snapshot.audio_id, snapshot.video_id, snapshot.doc_vid,
                  static_cast<unsigned long long>(snapshot.window_hd), static_cast<unsigned long long>(snapshot.doc_whd),
                  snapshot.close_camera ? 1 : 0);
  if (media_type == kMediaAudio) {
    start_audio(user_id, snapshot);
  } else {
    start_view(user_id, media_type, snapshot);
  }
}

// Starts a participant's sound. Each participant holds a camera window even without video, so a
// hidden one is requested if none is recorded. After the stream runs, the entry decides under the
// lock whether this stream is the one kept.
void DataCoordinator::start_audio(int32_t user_id, const ParticipantEntry& snapshot) {
  const char* fn = "DataCoordinator::deal_convert_start_msg";
  uint64_t window = 0;
  const bool requested = snapshot.window_hd == 0;
  if (requested) {
    window = acquire_window(user_id, false, false);
    COORDINATOR_LOG(window != 0 ? 1 : 3, fn, "recv audio, m_acquire_window_cb hd %llu %s",
                    static_cast<unsigned long long>(window), window != 0 ? "is windows" : "not windows");
    // With the gate still open a missing window does not stop the sound: the stream is started and
    // 0 is recorded as its window.
    if (window == 0 && window_request_gate().closed()) return;  // stopping: start nothing new
  }
  int32_t stream = 0;
  if (snapshot.audio_id == 0) {
    stream = media_.CreateStream(STREAM_TYPE_AUDIO_RECV, snapshot.sys_id.c_str(), nullptr);
    if (stream < 1) {
      COORDINATOR_LOG(3, fn, "CreateStream(STREAM_TYPE_AUDIO_RECV) fail ret %d user_id %d", stream, user_id);
      if (window != 0) release_window(window, kReleaseGiveBack);
      return;
    }
    int ret = 0;
    // The first call that fails leaves its code in ret and skips the rest, so one clean-up below
    // serves all three. The output device and the loss callback are in place before the stream
    // starts.
    if ((ret = media_.SetAudioRender(stream, audio_device_)) != 0) {
      COORDINATOR_LOG(3, fn, "SetAudioRender fail ret %d as_id %d ", ret, stream);
    } else if ((ret = media_.SetDeviceLostCallback(stream, DevLostCb)) != 0) {
      COORDINATOR_LOG(3, fn, "SetDeviceLostCallback fail ret %d as_id %d ", ret, stream);
    } else if ((ret = media_.StartStream(stream)) != 0) {
      COORDINATOR_LOG(3, fn, "StartStream fail ret %d as_id %d ", ret, stream);
    }
    if (ret != 0) {
      media_.DeleteStream(stream);
      // Nobody records a window obtained for a stream that never ran.
      if (window != 0) release_window(window, kReleaseGiveBack);
      return;
    }
  }
  bool taken = false;
  int32_t entry_audio = 0;
  {
    std::unique_lock lock(users_lock_);
    auto it = users_.find(user_id);
    if (it != users_.end()) {
      ParticipantEntry& entry = it->second;
      // A window requested here is hidden: it stands for a participant
      // without video. One the participant already held keeps what it
      // shows (a seek keeps the hidden window of one whose video is off).
      if (requested) {
        entry.window_hd = window;
        entry.close_camera = true;
      }
      // The lock was free while the stream was made, so another start may have recorded its own.
      // The first one recorded stays.
      if (entry.audio_id == 0) {
        entry.audio_id = stream;
        taken = true;
      }
      entry_audio = entry.audio_id;
    }
  }
  if (taken) {
    COORDINATOR_LOG(1, fn, "set audio,audio_id %d vedio_id %d window_hd %llu,sys_id %s", stream, snapshot.video_id,
                    static_cast<unsigned long long>(requested ? window : snapshot.window_hd), snapshot.sys_id.c_str());
    return;
  }
  COORDINATOR_LOG(3, fn, "user_id %d audio_id %d ,stop_stream as_id %d", user_id, entry_audio, stream);
  // A repeated start for running audio also gets here, but with stream 0, as none was created;
  // there is then nothing to stop.
  if (stream != 0) {
    media_.StopStream(stream);
    media_.DeleteStream(stream);
    if (requested && window != 0) release_window(window, kReleaseGiveBack);
  }
}

// Starts a camera picture, a shared document or a whiteboard. The last two share the entry's
// doc_vid and doc_whd, so a participant has one of them at a time. Window first, then stream,
// display and start; the entry is filled in last, and whatever it does not take is undone at the
// end.
void DataCoordinator::start_view(int32_t user_id, int32_t media_type, const ParticipantEntry& snapshot) {
  const char* fn = "DataCoordinator::deal_convert_start_msg";
  const bool video = media_type == kMediaVideo;
  if (media_type != kMediaVideo && media_type != kMediaDocument && media_type != kMediaWhiteboard) return;
  // A repeated start changes nothing while stream and window are both recorded. A closed camera
  // goes on, since its recorded window is only the hidden one.
  if (video && snapshot.window_hd != 0 && snapshot.video_id != 0 && !snapshot.close_camera) return;
  if (!video && snapshot.doc_whd != 0 && snapshot.doc_vid != 0) return;

  uint64_t window = 0;
  bool requested = false;
  // Recorded windows are used again only when the participant holds both and the camera is on. In
  // every other case the GUI is asked for a visible one.
  if (snapshot.window_hd != 0 && snapshot.doc_whd != 0 && !snapshot.close_camera) {
    window = video ? snapshot.window_hd : snapshot.doc_whd;
  } else {
    window = acquire_window(user_id, !video, true);
    requested = true;
    COORDINATOR_LOG(window != 0 ? 1 : 3, fn, "m_acquire_window_cb hd %llu %s", static_cast<unsigned long long>(window),
                    window != 0 ? "is windows" : "not windows");
    if (window == 0 && window_request_gate().closed()) return;  // stopping: start nothing new
  }
  // Releases only a window this call requested. One taken from the entry is still recorded there
  // and must not be handed back on a failure here.
  const auto give_back = [&] {
    if (requested && window != 0) release_window(window, kReleaseGiveBack);
  };

  int32_t stream = video ? snapshot.video_id : snapshot.doc_vid;
  if (stream == 0) {
    if (video) {
      stream = media_.CreateStream(STREAM_TYPE_VIDEO_RECV, snapshot.sys_id.c_str(), nullptr);
    } else if (media_type == kMediaDocument) {
      stream = media_.CreateStream(STREAM_TYPE_VIRTUAL_LAYER_RECV, nullptr, nullptr);
    } else {
      stream = media_.CreateStream(STREAM_TYPE_WHITE_BOARD, nullptr, nullptr);
      if (stream >= 1) {
        // A failure here is only logged; the whiteboard stream is still shown and started.
        const int32_t ret = media_.GEO_SetGraphicManagerActor(kWhiteBoardManager);
        if (ret < 0) COORDINATOR_LOG(3, fn, "GEO_SetGraphicManagerActor(GEO_WhiteBoardManager) %d", ret);
      }
    }
    if (stream < 1) {
      COORDINATOR_LOG(3, fn, "CreateStream(STREAM_TYPE_VIDEO_RECV) fail ret %d user_id %d type %d", stream, user_id,
                      media_type);
      give_back();
      return;
    }
    const int aspect = video ? kAspectKeepRatio : kAspectFitInside;
    // The window is attached before the start, so the first decoded picture already has a place to
    // go. On failure the stream is deleted without a stop, as it never ran.
    if (int ret = media_.SetDisplayWindow(stream, window, aspect, aspect); ret != 0) {
      COORDINATOR_LOG(3, fn, "SetDisplayWindow fail ret %d user_id %d vs_id %d window_hd %llu", ret, user_id, stream,
                      static_cast<unsigned long long>(window));
      media_.DeleteStream(stream);
      give_back();
      return;
    }
    if (int ret = media_.StartStream(stream); ret != 0) {
      COORDINATOR_LOG(3, fn, "StartStream fail ret %d user_id %d  type %d vs_id %d window_hd %llu", ret, user_id,
                      media_type, stream, static_cast<unsigned long long>(window));
      media_.DeleteStream(stream);
      // Nothing will show in the window: its tile says so rather than stay
      // empty.
      if (requested && window != 0)
        release_window(window, ret == kRenderNoOpenGl ? kReleaseNoOpenGl : kReleaseStartFailed);
      return;
    }
  }

  bool taken = false;
  int32_t entry_stream = 0;
  uint64_t entry_window = 0;
  uint64_t replaced_window = 0;  // an audio-only participant's hidden window
  {
    std::unique_lock lock(users_lock_);
    auto it = users_.find(user_id);
    if (it != users_.end()) {
      ParticipantEntry& entry = it->second;
      if (video) {
        if (entry.video_id == 0 || entry.window_hd == 0 || snapshot.close_camera) {
          // Sound alone had recorded hidden window 5 and the GUI now gave 9: the entry takes 9,
          // close_camera is cleared and 5 is kept aside, to be released once the lock is free. If
          // the GUI gave 5 again, nothing is set aside.
          if (entry.window_hd != 0 && entry.window_hd != window) replaced_window = entry.window_hd;
          entry.video_id = stream;
          entry.window_hd = window;
          entry.close_camera = false;
          taken = true;
        }
        entry_stream = entry.video_id;
        entry_window = entry.window_hd;
      } else {
        if (entry.doc_vid == 0 || entry.doc_whd == 0) {
          entry.doc_vid = stream;
          entry.doc_whd = window;
          // The entry of user 0 supplies the data rectangle. Without such an entry the
          // participant's own rectangle stays.
          auto layout_user = users_.find(0);
          if (layout_user != users_.end()) {
            COORDINATOR_LOG(2, fn, "user_id %d layout %s actual_layout %s", user_id, rect_text(entry.data_rect).c_str(),
                            rect_text(layout_user->second.data_rect).c_str());
            entry.data_rect = layout_user->second.data_rect;
          }
          taken = true;
          // Registered under kAnnotationUser, not the participant's id. The exclusive lock is
          // still held, so deal_data cannot route a frame by the new entry before the engine has
          // been told of its stream.
          const GEO_StreamInfo info{0, kAnnotationUser, stream};
          if (int32_t ret = media_.GEO_AddStreamInfo(&info, 1); ret != 0) {
            COORDINATOR_LOG(3, fn, "GEO_AddStreamInfo fail %d media_type %d doc_whd %llu doc_vid %d", ret, media_type,
                            static_cast<unsigned long long>(window), stream);
          }
        }
        entry_stream = entry.doc_vid;
        entry_window = entry.doc_whd;
      }
    }
  }
  if (taken) {
    COORDINATOR_LOG(1, fn, "set vedio,audio_id %d vedio_id %d media_type %d window_hd %llu,sys_id %s",
                    snapshot.audio_id, stream, media_type, static_cast<unsigned long long>(window),
                    snapshot.sys_id.c_str());
    // The hidden window the audio start held is no longer recorded anywhere:
    // give it back unless the GUI handed the same one out again.
    if (replaced_window != 0) release_window(replaced_window, kReleaseGiveBack);
    return;
  }
  COORDINATOR_LOG(3, fn, "user_id %d exist video_id %d whd %llu set user info fail,new vs_id %d window_hd %llu",
                  user_id, entry_stream, static_cast<unsigned long long>(entry_window), stream,
                  static_cast<unsigned long long>(window));
  // What the entry holds is in use and must stay; only what differs is undone. If the entry has
  // gone, entry_stream and entry_window are still 0, so both the new stream and the new window are
  // given up.
  if (stream != entry_stream) {
    COORDINATOR_LOG(2, fn, "stop stream vid %d", stream);
    media_.RemoveDisplayWindow(stream, window, 0, 0);
    media_.StopStream(stream);
    media_.DeleteStream(stream);
  }
  if (window != entry_window && window != 0) {
    COORDINATOR_LOG(2, fn, "release window %llu ", static_cast<unsigned long long>(window));
    release_window(window, kReleaseGiveBack);
  }
}

// Takes ids and windows out of the entry under the exclusive lock and makes the stream and window
// calls after it. That lock waits for deal_data's shared one, so no PushFrame to the old id is
// under way when the stream is deleted.
void DataCoordinator::deal_convert_stop_msg(int32_t user_id, int32_t media_type) {
  int32_t stream = 0;
  uint64_t window = 0;
  bool camera_closed = false;
  bool found = false;
  {
    std::unique_lock lock(users_lock_);
    auto it = users_.find(user_id);
    if (it != users_.end()) {
      found = true;
      ParticipantEntry& entry = it->second;
      if (media_type == kMediaAudio) {
        stream = std::exchange(entry.audio_id, 0);
        // Only the hidden or closed-camera window goes with the sound. With the camera on, the
        // window belongs to the picture, and window stays 0 here so that it is not released.
        if (entry.close_camera) {
          window = std::exchange(entry.window_hd, 0);
          entry.close_camera = false;
          COORDINATOR_LOG(2, "DataCoordinator::deal_convert_stop_msg",
                          "user %d camera is closed,audio %d stop,window_hd %llu ", user_id, stream,
                          static_cast<unsigned long long>(window));
        }
      } else if (media_type == kMediaVideo) {
        stream = std::exchange(entry.video_id, 0);
        window = entry.window_hd;
        // With sound still running the window stays recorded. Window 9 is reported as
        // kReleaseCameraClosed now but remains in the entry; the later audio stop finds
        // close_camera set, takes 9 out and gives it back for good.
        if (entry.audio_id != 0) {
          entry.close_camera = true;
          camera_closed = true;
          COORDINATOR_LOG(2, "DataCoordinator::deal_convert_stop_msg",
                          "user %d close camera,video_id %d window_hd %llu audio_id %d ", user_id, stream,
                          static_cast<unsigned long long>(window), entry.audio_id);
        } else {
          entry.window_hd = 0;
        }
      } else if (media_type == kMediaDocument || media_type == kMediaWhiteboard) {
        stream = std::exchange(entry.doc_vid, 0);
        window = std::exchange(entry.doc_whd, 0);
        const GEO_StreamInfo info{window, kAnnotationUser, stream};
        media_.GEO_RemoveStreamInfo(&info, 1);
      }
      if (entry.video_id == 0 && entry.audio_id == 0 && entry.doc_vid == 0 && entry.doc_whd == 0) {
        users_.erase(it);
        // The sender's clock goes with the entry and not with a single stream, because the
        // participant's pictures and sound are converted under the same id.
        sender_clocks_.Forget(user_id);
      }
    }
  }
  COORDINATOR_LOG(1, "DataCoordinator::deal_convert_stop_msg",
                  "user_id:%d,media_type:%d,video_id:%d,doc_vid:%d,doc_whd %llu,window_hd:%llu", user_id, media_type,
                  media_type == kMediaVideo ? stream : 0, media_type >= kMediaDocument ? stream : 0,
                  static_cast<unsigned long long>(media_type >= kMediaDocument ? window : 0),
                  static_cast<unsigned long long>(media_type <= kMediaAudio ? window : 0));
  // For an unknown user no ids were collected, so there is nothing to stop.
  if (!found) return;
  if (media_type == kMediaAudio) {
    media_.StopStream(stream);
    media_.DeleteStream(stream);
    if (window != 0) release_window(window, kReleaseGiveBack);
  } else if (media_type == kMediaVideo) {
    // The stream lets go of the window before the GUI hears of it; released earlier, the window
    // could be reused or destroyed while still drawn to.
    media_.RemoveDisplayWindow(stream, window, 0, 0);
    media_.StopStream(stream);
    media_.DeleteStream(stream);
    if (window != 0) release_window(window, camera_closed ? kReleaseCameraClosed : kReleaseGiveBack);
  } else if (media_type == kMediaDocument || media_type == kMediaWhiteboard) {
    media_.DeleteStream(stream);
    if (window != 0) release_window(window, kReleaseGiveBack);
  }
}

// Ends every participant at once. The swap empties the map under the lock, so frames arriving from
// then on find no user and are dropped, while the streams and windows are taken down from the
// local copy with the lock free.
void DataCoordinator::remove_all_users() {
  std::map<int32_t, ParticipantEntry> copies;
  {
    std::unique_lock lock(users_lock_);
    copies.swap(users_);
  }
  for (const auto& [user, entry] : copies) {
    media_.RemoveDisplayWindow(entry.video_id, entry.window_hd, 0, 0);
    media_.StopStream(entry.video_id);
    media_.DeleteStream(entry.video_id);
    media_.StopStream(entry.audio_id);
    media_.DeleteStream(entry.audio_id);
    if (entry.window_hd != 0) release_window(entry.window_hd, kReleaseGiveBack);
    if (entry.doc_vid != 0) {
      media_.RemoveDisplayWindow(entry.doc_vid, entry.doc_whd, 0, 0);
      media_.StopStream(entry.doc_vid);
      media_.DeleteStream(entry.doc_vid);
      if (entry.doc_whd != 0) release_window(entry.doc_whd, kReleaseGiveBack);
    }
  }
}

// Records where the layout places each window. A layout can name a participant before any stream
// starts: an entry without streams is then made to hold the rectangle, and deal_convert_start_msg
// finds it later. Participants the layout does not name keep their rectangles.
void DataCoordinator::update_layout_rects(const recfeed::DpLayout& layout) {
  std::unique_lock lock(users_lock_);
  for (const auto& [key, window] : layout.windows) {
    const auto user = static_cast<int32_t>(key.user_id);
    auto it = users_.find(user);
    if (it == users_.end()) it = users_.emplace(user, new_entry(user)).first;
    // Type 1 is the camera window; every other type counts as the data window.
    ParticipantEntry::Rect& rect = key.window_type == 1 ? it->second.camera_rect : it->second.data_rect;
    rect = {window.x, window.y, window.width, window.height};
  }
}

int32_t DataCoordinator::set_display_window(int32_t user_id, bool is_data, int32_t aspx, int32_t aspy) {
  COORDINATOR_LOG(1, "DataCoordinator::set_display_window", "user %d is_data %d aspx %d aspy %d", user_id,
                  is_data ? 1 : 0, aspx, aspy);
  // Held through the framework call, so a stop cannot take the stream and window out of the entry
  // while they are being used.
  std::shared_lock lock(users_lock_);
  auto it = users_.find(user_id);
  if (it == users_.end()) {
    COORDINATOR_LOG(3, "DataCoordinator::set_display_window", "not find user %d is_data %d aspx %d aspy %d", user_id,
                    is_data ? 1 : 0, aspx, aspy);
    return -1;
  }
  const ParticipantEntry& entry = it->second;
  return is_data ? media_.SetDisplayWindow(entry.doc_vid, entry.doc_whd, aspx, aspy)
                 : media_.SetDisplayWindow(entry.video_id, entry.window_hd, aspx, aspy);
}

// Logs framework statistics at most once per interval. The caller must hold users_lock_, at least
// shared, as the loop below walks users_ without locking; deal_data does.
void DataCoordinator::report_qos() {
  // One producer at a time; the others go on routing their frames.
  std::unique_lock qos(qos_lock_, std::try_to_lock);
  if (!qos.owns_lock()) return;
  const uint64_t now = plat::wall_clock_ms();
  // The first call reports at once, as last_qos_ms_ is 0. After a report at 10000, a call at 12000
  // returns (2000 is not past the interval) and one at 12001 reports.
  if (last_qos_ms_ != 0 && now - last_qos_ms_ <= kQosIntervalMs) return;
  last_qos_ms_ = now;
  const int ret = media_.GetQos(qos_text_.data(), kQosTextMax);
  // Ends the text even if GetQos filled all the bytes it was offered.
  qos_text_[kQosTextMax] = '\0';
  if (ret < 0) {
    COORDINATOR_LOG(3, "DataCoordinator::deal_data", "GetQos fail %d", ret);
  } else {
    COORDINATOR_LOG(1, "DataCoordinator::deal_data", "GetQos ret %d info %s ", ret, qos_text_.data());
  }
  for (const auto& [user, entry] : users_) {
    if (entry.audio_id <= 0) continue;
    int size = 0;
    const int got = media_.GetSoundBlendRecvQueueSize(entry.audio_id, &size);
    if (got < 0) {
      COORDINATOR_LOG(3, "DataCoordinator::deal_data", "GetSoundBlendRecvQueueSize auid %d fail %d", entry.audio_id,
                      got);
    } else {
      COORDINATOR_LOG(1, "DataCoordinator::deal_data", "GetSoundBlendRecvQueueSize auid %d cache_size %d ",
                      entry.audio_id, size);
    }
  }
}

// Routes one recorded frame: pictures and sound are put on record time and pushed to the
// participant's stream, draw commands go to the pacer with their record time. The shared lock is
// held to the end, so several producers can route together while a start or stop waits to change
// the entries.
void DataCoordinator::deal_data(int32_t user_id, int32_t media_type, int32_t data_type, const void* data,
                                int32_t length, uint64_t record_time) {
  if (!setup_gate_.pass()) return;  // the set-up failed: nothing plays
  const char* fn = "DataCoordinator::deal_data";
  end_heard_streams();
  learn_record_start(record_time);
  std::shared_lock lock(users_lock_);
  auto it = users_.find(user_id);
  if (it == users_.end()) {
    COORDINATOR_LOG(3, fn, "not find user %d", user_id);
    return;
  }
  report_qos();
  // A seek's frames of the position left say nothing of when the streams
  // of the new one end.
  if (record_time != 0 && !seek_pending_.load())
    stream_ends_.Delivered(user_id, media_type, static_cast<int64_t>(record_time));
  const ParticipantEntry& entry = it->second;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Everything plays on record time, whatever clock its sender stamped it on.
  if (record_time != 0 && bytes != nullptr && length > 0) {
    // A document frame with another data_type is a draw command, not a video packet, so its bytes
    // must not be read as one.
    if (media_type == kMediaVideo || (media_type == kMediaDocument && data_type == 0)) {
      bytes = picture_on_record_time(sender_clocks_, user_id, bytes, length, record_time);
    } else if (media_type == kMediaAudio) {
      bytes = sound_on_record_time(sender_clocks_, user_id, bytes, length, record_time);
    }
  }
  // Marked after the restamp, so the copy that is pushed carries both the record time and the
  // mark.
  if (media_type == kMediaVideo && data_type == kDpFrameDecodeOnly && bytes != nullptr && length > 0) {
    bytes = decode_only_picture(bytes, length);
  }
  switch (media_type) {
    case kMediaVideo:
      COORDINATOR_LOG(0, fn, "PushFrame video_id %d datalen %d", entry.video_id, length);
      media_.PushFrame(entry.video_id, 1, bytes, length);
      break;
    case kMediaAudio:
      // Until the feed takes a seek up (its buffering notice) the sound it
      // delivers is of the position left: heard, it would follow the click.
      if (seek_pending_.load()) break;
      COORDINATOR_LOG(0, fn, "PushFrame audio_id %d datalen %d", entry.audio_id, length);
      media_.PushFrame(entry.audio_id, 1, bytes, length);
      break;
    case kMediaDocument:
      if (data_type != 0) {
        COORDINATOR_LOG(0, fn, "data share draw cmd userid %d datalen %d", user_id, length);
        // The untouched data is offered, not bytes: the command's time travels beside it as
        // record_time.
        draw_pacer_.Offer(record_time, static_cast<const char*>(data), length);
      } else {
        COORDINATOR_LOG(0, fn, "PushFrame doc_vid %d datalen %d", entry.doc_vid, length);
        media_.PushFrame(entry.doc_vid, 1, bytes, length);
      }
      break;
    case kMediaWhiteboard:
      COORDINATOR_LOG(0, fn, "whitebodad draw cmd type userid %d datalen %d", user_id, length);
      // Whatever its data_type, a whiteboard frame is a draw command; nothing is pushed to the
      // whiteboard's own stream here.
      draw_pacer_.Offer(record_time, static_cast<const char*>(data), length);
      break;
    default:
      COORDINATOR_LOG(3, fn, "unkonw media type %d", media_type);
      break;
  }
}
