// The coordinator's face towards the main window: the eleven callbacks it
// calls (PlayCallBacks) and the free functions the window calls (dc_*).
//
// Threads: the callbacks run on the recording feed's threads (stream start
// and stop, play time, layout and end on its push thread; total time,
// buffering and buffered range on its start and buffer threads) and slot 7
// also on the GUI thread inside dc_start_play. Only slot 0 waits for an
// answer. The dc_* functions are called from the GUI thread.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "player/core/record_clock_reading.h"
#include "player/windows_layout.h"
#include "recfeed/rec_feed_api.h"

// One file of a recording (the feed passes the list on; not sent today).
struct FilePlayTimeInfo {
  std::string file_name;
  int64_t start_time = 0;
  int64_t end_time = 0;
};

// Every slot is required; the order is the table's order.
struct PlayCallBacks {
  // A display window for a participant's stream, 0 for none. Waits for the
  // GUI thread; must never be called on it.
  uint64_t (*acquire_window_handle_cb)(int32_t user_id, bool is_data, bool show_window);
  // close_camera: a ReleaseWindowKind (windows_layout.h).
  void (*release_window_cb)(int64_t handle, int32_t close_camera);
  void (*set_total_time_cb)(int64_t total_ms);
  void (*catch_empty_cb)();
  void (*catch_unempty_cb)();
  void (*set_current_play_pos_cb)(int64_t play_ms, int64_t total_ms);
  void (*play_over_cb)();
  // The feed's failure text, GB2312; valid during the call.
  void (*play_error_cb)(const char* text);
  void (*cache_progress_cb)(int64_t start_ms, int64_t end_ms);
  void (*file_play_time_info_cb)(std::list<FilePlayTimeInfo> files);
  void (*set_window_layout_cb)(std::list<WindowsLayout> layout);

  bool operator==(const PlayCallBacks&) const = default;
};

// Results of dc_start_play (beside 0, and the media framework's own
// non-zero code when the audio devices cannot be listed).
enum DcStartResult : int32_t {
  kDcStarted = 0,
  kDcNoProgramDir = -1,  // also: AvCoreInit failed
  kDcAnnotationInitFailed = -2,
  kDcVersionMismatch = -3,
  kDcFeedNotLoaded = -4,  // missing file or a missing export
  kDcNoVersion = -5,
  kDcNoCallbacks = -6,  // also: no audio output device
  kDcCallbackMissing = -7,
};

// The export request: the media framework reads the record's start as the
// file path (UTF-8, zero-terminated, at most 255 bytes).
struct VideoRecordParam {
  char path[256];
  int32_t width;
  int32_t height;
  int32_t video_bitrate;
  int32_t samplerate;
  int32_t channels;
  int32_t bitspersample;
  int32_t audio_bitrate;
};

int32_t dc_start_play(const PlayCallBacks* callbacks, const char* url, const char* password);
int32_t dc_stop_play();
int32_t dc_pause_play();
int32_t dc_resume_play();
int32_t dc_set_play_position(int32_t seconds);
int32_t dc_set_display_window(int32_t user_id, bool is_data, int32_t aspx, int32_t aspy);
bool dc_set_big_stream_window_mode(const DpWindowKey* key);
bool dc_set_small_stream_window_mode();
bool dc_set_single_window_mode(const DpWindowKey* key);
// How a running export ends: its file finished and put at its target, or
// thrown away (the target keeps what it held).
enum class ExportEnd { kFinish, kAbandon };

// The part of the recording an export's file holds, in play time (ms from
// the recording's start): [start_ms, end_ms), taken from the position that
// sounds after the export's seek; left_ms is the position heard just
// before that seek, kNothingHeard when nothing was sounding (paused, after
// the end, before the first sound). Each picture and sound block goes into
// the file when the record time it shows lies in the range; no position
// report, clock reading or end of playback decides that.
struct ExportCut {
  static constexpr int64_t kNothingHeard = INT64_MIN;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  int64_t left_ms = kNothingHeard;
};

// Makes the export stream for request, its file to hold `cut` (the file
// not yet on); a running export is finished first. On false,
// dc_export_error says why and nothing is left.
bool dc_prepare_video_record(const VideoRecordParam* request, const ExportCut& cut);
// Switches the file on (through the stream prepared for it); true once
// the file recording runs: it begins when the range's start is heard.
// A running export is finished first. On false, dc_export_error says why.
bool dc_start_video_record(const VideoRecordParam* request);
// Ends the running export as asked; false when its file could not be
// finished (dc_export_error says why; the target is as it was).
bool dc_stop_video_record(ExportEnd end = ExportEnd::kFinish);
// Where a running export stands.
enum class ExportState {
  kWaiting,  // the file waits for the range's start to be heard
  kWriting,  // the range is being written
  kDone,     // the range has been heard to its end, or the playback ended
             // after the export's seek: the file is to be finished
  kFailed,   // the file cannot be written on (a write failed, the disk is
             // full, the file was removed; dc_export_error says why): the
             // export is to be abandoned at once
};
ExportState dc_export_state();
// The reason of the last failed start or stop, for the user (UTF-8).
std::string dc_export_error();
// The record clock (what is heard and shown now) in play time, ms from
// the recording's start.
RecordClockReading dc_play_clock();
