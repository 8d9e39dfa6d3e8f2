// DataCoordinator: joins the recording feed (rec_feed_2.0.so, bound through
// its ten exports), the media framework and the annotation engine to the
// main window, which it reaches only through PlayCallBacks.
//
// start_play initialises the media framework and the engine (on a thread of
// its own, while the feed logs into the cluster and loads the index; the
// feed's notices that need them wait for that set-up, see setup_gate.h),
// checks the recording's version, binds and starts the feed; the feed's commands become
// participant streams (deal_convert_start_msg / deal_convert_stop_msg) and
// calls of the window's callbacks; its frames are routed into the streams or
// the annotation engine (deal_data).
//
// Threads: start, stop, pause, resume, seek, window modes and
// set_display_window come from the GUI thread (an export's seek that the
// feed refused is asked again on the thread of the feed's notice, see
// prepare_video_record). The command and data
// callbacks arrive on the feed's threads. The user table is guarded by
// users_lock_ (exclusive for changes, shared for reading and for the whole
// of frame routing); it is never held while a window is requested or a
// stream is created, attached or started. A stop closes the window-request
// gate before it stops the feed, so a push thread that waits for a window
// is answered 0 and the feed's threads can end.
//
// One coordinator is bound to the feed at a time (the feed's callbacks carry
// no context): the last one that started.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/module.h"
#include "platform/replacement_file.h"
#include "player/core/draw_cmd_pacer.h"
#include "player/core/record_clock_reading.h"
#include "player/core/media_api.h"
#include "player/core/play_callbacks.h"
#include "player/core/sender_clocks.h"
#include "player/core/setup_gate.h"
#include "player/core/stream_end_queue.h"

namespace recfeed {
struct DpLayout;
}

// One recorded participant. A new entry is zero but for sys_id.
struct ParticipantEntry {
  uint64_t window_hd = 0;  // camera window (also an audio-only participant's hidden one)
  int32_t video_id = 0;
  int32_t doc_vid = 0;     // document or whiteboard stream
  uint64_t doc_whd = 0;
  int32_t audio_id = 0;
  bool close_camera = false;  // window_hd shows a participant without video
  std::string sys_id;         // user id in decimal: pairs audio and video
  struct Rect {
    int32_t x = 0, y = 0, width = 0, height = 0;
  };
  Rect camera_rect;
  Rect data_rect;
};

// The sources of a running export as the live stream takes them: the
// cameras, documents and whiteboards on the layout canvas, and the audio
// streams to mix. Built afresh by every caller; at most kExportSourcesMax
// of each kind (the rest are left out and logged).
constexpr int kExportSourcesMax = 10;

// How many asks of an export's seek the feed may refuse before the export
// fails. The feed refuses a seek while it carries out another (also for a
// while after that one's buffering notice) and takes it at the next ask
// once that one is over: one or two refusals at that seek's notices. One
// that goes on refusing will not take that time.
constexpr int kExportSeekRefusalsMax = 6;
struct ExportSources {
  LiveStreamVideoInfo video[kExportSourcesMax] = {};
  int video_count = 0;
  LiveStreamAudioInfo audio[kExportSourcesMax] = {};
  int audio_count = 0;
};

// Where the coordinator finds its parts; instance() uses the defaults.
struct CoordinatorSetup {
  std::string program_dir;  // empty: the directory of the running program
  std::string feed_path;    // empty: <program_dir>/rec_feed_2.0.so
  const MediaApi* media = nullptr;  // null: real_media_api()
};

class DataCoordinator {
 public:
  explicit DataCoordinator(CoordinatorSetup setup = {});
  ~DataCoordinator();
  DataCoordinator(const DataCoordinator&) = delete;
  DataCoordinator& operator=(const DataCoordinator&) = delete;

  // The process's coordinator (the one the dc_* functions use).
  static DataCoordinator& instance();

  // Installs the crash handler with its reports in the program's folder,
  // or the data directory when that is not writable. start_play does it;
  // a program calls it earlier too so that the threads it starts before
  // (they get their alternate signal stacks only after the install) are
  // covered as well.
  void install_crash_handler();

  // Loads the feed module on a thread of its own while the program builds
  // its window (its libraries take a good part of the start to load); the
  // next start_play waits for that load. A failed load is tried again, and
  // reported, by the start. Called before the first start, on the thread
  // that starts (no other control until that start); wait_feed_loaded()
  // lets a program that ends without a start wait for it (the destructor
  // does too).
  void load_feed_ahead();
  void wait_feed_loaded();
  // Starts playback on a thread of its own while the program builds its
  // window: the cluster login, the index load and the media set-up take
  // most of a start, and need no window. The next start_play with the same
  // callbacks and address waits for it and returns its result (any other
  // start_play waits for it and then starts as usual). The callbacks must
  // keep what they report until the window exists. Called at most once,
  // on the thread that starts; without a thread to be had, nothing happens
  // and the later start_play does the whole start.
  void start_play_ahead(const PlayCallBacks& callbacks, std::string url);
  // Lets a held media set-up go and waits for the start begun ahead: for a
  // program that ends without its window's start.
  void wait_start_ahead();

  // A DcStartResult, or the media framework's code when listing the audio
  // output devices fails. 0 also when already started. The password is not
  // used. On failure after the media framework was initialised, it and the
  // annotation engine are released again; a loaded feed stays loaded. A
  // set-up that fails after the feed was started stops the feed again and
  // drops what it delivered meanwhile: the result says why, as before.
  // Returns once the set-up is done (the feed may still be loading).
  int32_t start_play(const PlayCallBacks* callbacks, const char* url, const char* password);
  // Stops the feed (when bound), removes every participant's streams and
  // ends the annotation engine. A pause ends with the playback: the record
  // clock, the sound's ticks and the draw commands it held are let go (a
  // start does the same). Pending and later window requests answer 0
  // from its first step on. Always 0.
  int32_t stop_play();
  int32_t pause_play();
  int32_t resume_play();
  // Always 0. A seek the feed refuses changes nothing; should an export be
  // prepared next for a range that starts there, the coordinator asks that
  // seek again (see prepare_video_record).
  int32_t set_play_position(int32_t seconds);
  // Whether the playback stands in a pause (pause_play, not yet resumed,
  // sought through or stopped).
  bool paused() const { return paused_.load(); }
  // The playback controls asked of the coordinator, for the tests of the
  // window's controls: `watcher` is called on the asking thread at each
  // pause, resume and seek (with its place in seconds; 0 for the others),
  // before the control is carried out. Null (the default) watches nothing.
  enum class Control { kPause, kResume, kSeek };
  void watch_controls(std::function<void(Control, int32_t)> watcher);
  bool set_big_stream_window_mode(const DpWindowKey* key);
  bool set_small_stream_window_mode();
  bool set_single_window_mode(const DpWindowKey* key);
  // Attaches the participant's current window to its stream again; -1 when
  // the user is unknown, else SetDisplayWindow's result.
  int32_t set_display_window(int32_t user_id, bool is_data, int32_t aspx, int32_t aspy);

  // What the feed's callbacks lead to (public for the tests' feed double,
  // which calls them through the bound feed callbacks).
  void on_command(int code, void* payload);
  // A frame of the feed. A camera or document picture without a time stamp
  // of its own gets its record time (ms) as one, as if its sender had
  // stamped it, so that it is paced on the shared record clock like every
  // other; a stamped picture keeps its own. Whiteboard and document draw
  // commands are held until that clock reaches their record time
  // (draw_cmd_pacer.h); a seek drops the held ones, a stop too.
  void deal_data(int32_t user_id, int32_t media_type, int32_t data_type, const void* data, int32_t length,
                 uint64_t record_time = 0);
  void deal_convert_start_msg(int32_t user_id, int32_t media_type);
  void deal_convert_stop_msg(int32_t user_id, int32_t media_type);
  void remove_all_users();
  void update_layout_rects(const recfeed::DpLayout& layout);

  // Export of a time range: one live stream recording into an MP4 file
  // while the range plays. The file is written beside the target under a
  // hidden name and put in the target's place only when the recorder has
  // finished it whole, so a failed or abandoned export leaves an existing
  // target untouched. A start while an export runs finishes that one
  // first; a failed start leaves no export and says why (export_error).
  // The stop ends the file as asked and deletes the live stream: true when
  // no export ran or it ended as asked (kFinish: the complete file is at
  // its target); false with export_error set when the recorder or the
  // rename failed (the target is then as it was). Start and stop on the GUI
  // thread; the update also on the feed's push thread after stream and
  // layout commands.
  //
  // The export stream is prepared first (prepare_video_record: the live
  // stream made and started with its sources and the file's range in
  // record time, the file not yet on), so that its pictures hold the
  // participants from the range's first moment; the start of the same
  // request then switches the file on. The recorder writes into it only
  // what shows a record time inside the range (play_callbacks.h,
  // ExportCut). A prepared stream stopped before its start leaves no file
  // (kFinish gives false: the range never began).
  //
  // The range waits for the seek to its start that the window asked just
  // before. Should the feed have refused that seek, the seek to the same
  // place still on its way is the export's (or the one taken up with
  // nothing played since: the feed refuses while it still carries it out);
  // else the range holds nothing and the coordinator asks the seek again
  // at the feed's next position report or end of buffering, on that
  // notice's thread, until the feed takes it. An export whose seek the feed
  // refused kExportSeekRefusalsMax times more, or that the end of the
  // playback or a stop meets still waiting for it, fails with no file
  // (export_state kFailed, export_error says so); an ended playback brings
  // no notice to ask it at, so one ended already fails at once.
  bool prepare_video_record(const VideoRecordParam* request, const ExportCut& cut);
  bool start_video_record(const VideoRecordParam* request);
  bool stop_video_record(ExportEnd end = ExportEnd::kFinish);
  // Where the running export stands (play_callbacks.h): kFailed, with
  // export_error saying why and what to do, once the recorder told that a
  // write, flush or close of the file failed (through the live stream's
  // MP4 callback, as it happened), the file was removed or moved away, or
  // the disk that holds it has no room left for the next writes; kDone
  // once the recorder told that the range was heard to its end, or the
  // feed told the end of the playback with no seek on its way. kWaiting
  // when no export runs. GUI thread.
  ExportState export_state();
  // The record clock (what is heard and shown now) in play time, ms from
  // the recording's start like the position reports. Placed when the
  // recording's start on the clock is known (learnt from the frames the
  // feed delivers after its position reports).
  RecordClockReading play_clock() const;
  // Why the last start or stop failed, in words for the user (UTF-8);
  // empty after a success.
  std::string export_error() const;
  void update_live_stream_info();
  ExportSources get_stream_infos() const;
  // Whether a participant has a sound stream now.
  int32_t mp4_stream_id() const { return m_mp4_stream_id.load(); }

  bool started() const { return started_.load(); }
  // Waits until `count` of the feed's notices wait for a start's media
  // set-up (tests); false when that did not happen within a minute.
  bool wait_for_held_notices(size_t count) { return setup_gate_.wait_for_waiters(count, std::chrono::minutes(1)); }
  // A copy of the user table (tests and logs).
  std::map<int32_t, ParticipantEntry> users() const;

 private:
  struct Feed {
    plat::Module module;
    decltype(&dp_start) start = nullptr;
    decltype(&dp_stop) stop = nullptr;
    decltype(&dp_resume) resume = nullptr;
    decltype(&dp_pause) pause = nullptr;
    decltype(&dp_set_cmd_callback) set_cmd_callback = nullptr;
    decltype(&dp_set_data_callback) set_data_callback = nullptr;
    // Optional: a feed without it marks no frame decode-only.
    decltype(&dp_mark_decode_only_frames) mark_decode_only_frames = nullptr;
    decltype(&dp_set_palytime) set_palytime = nullptr;
    decltype(&dp_set_big_stream_window_mode) set_big_stream_window_mode = nullptr;
    decltype(&dp_set_small_stream_window_mode) set_small_stream_window_mode = nullptr;
    decltype(&dp_set_single_window_mode) set_single_window_mode = nullptr;
  };

  // What the media set-up thread of a start found: 0, or the start's
  // result code (init: framework and engine, left released on failure;
  // device: the sound output list, framework and engine still set up).
  struct MediaSetUp {
    int32_t init_result = 0;
    int32_t device_result = 0;
  };
  int32_t start_now(const PlayCallBacks* callbacks, const char* url);
  int32_t start_locked(const PlayCallBacks* callbacks, const char* url);
  void set_up_media(const AvCoreInitParam& param, MediaSetUp& setup);
  int32_t init_media(const AvCoreInitParam& param);
  int32_t find_audio_device();
  int32_t check_start(const PlayCallBacks* callbacks, const char* url);
  // set_play_position's work: true when the feed took the seek. An export's
  // seek asked again names its export (export_ask_ when it was asked): it is
  // not asked once that export no longer waits for it, and, should that
  // export end while the feed answers, the seek is no other's.
  bool ask_seek(int32_t seconds, uint64_t export_ask = 0);
  int32_t bind_feed();
  void release_media();
  // Lets go what a pause holds (the record clock, the sound's ticks, the
  // draw commands), once the playback it paused is over. A start also lets
  // go a pause left from before it (one asked while nothing played).
  void let_pause_go();
  void deal_set_play_position();
  void send_layout(const recfeed::DpLayout& layout);
  void report_qos();
  uint64_t acquire_window(int32_t user_id, bool is_data, bool show_window);
  void release_window(uint64_t handle, int32_t close_camera);
  void start_audio(int32_t user_id, const ParticipantEntry& snapshot);
  void start_view(int32_t user_id, int32_t media_type, const ParticipantEntry& snapshot);

  const std::string program_dir_;
  const std::string feed_path_;
  const MediaApi& media_;

  std::mutex start_lock_;  // serialises starts only
  SetUpGate setup_gate_;   // the feed's notices during a start's media set-up
  PlayCallBacks callbacks_{};  // written by a start before the feed starts
  char audio_device_[512] = {};
  std::atomic<bool> started_{false};
  std::unique_ptr<Feed> feed_;  // bound once, kept for the process's life
  std::thread feed_loader_;     // load_feed_ahead's thread (binds under start_lock_)
  // start_play_ahead's start; its fields are read after the thread's join.
  // Its media set-up waits until the window's own start call (the window
  // is built by then): the plug-ins it loads would slow the building of the
  // window, while the cluster login it runs beside takes longer anyway.
  struct StartAhead {
    std::thread thread;
    PlayCallBacks callbacks{};
    std::string url;
    int32_t result = 0;
    std::mutex hold_mutex;
    std::condition_variable hold_released;
    bool hold_media = false;  // guarded by hold_mutex
  };
  StartAhead ahead_;
  void release_media_hold();

  mutable std::shared_mutex users_lock_;
  std::map<int32_t, ParticipantEntry> users_;  // guarded by users_lock_

  // The export: start, stop and list updates one at a time, so that an
  // update never names a live stream that a stop is deleting.
  mutable std::mutex export_lock_;
  std::atomic<int32_t> m_mp4_stream_id{0};  // written under export_lock_
  const std::string export_sync_id_;          // creation time in ms, decimal
  VideoRecordParam last_record_{};            // guarded by export_lock_
  std::unique_ptr<plat::ReplacementFile> export_file_;  // guarded by export_lock_
  std::string export_error_;                  // guarded by export_lock_
  bool mp4_sink_on_ = false;                  // guarded by export_lock_
  // The running export's cut, and whether the recorder has its range in
  // record time (not before the recording's start on the clock is known).
  ExportCut export_cut_;                      // guarded by export_lock_
  bool cut_sent_ = false;                     // guarded by export_lock_
  bool cut_held_ = false;  // a range that holds nothing was sent; guarded by export_lock_
  bool export_cut_given_ = false;  // the export was prepared with a range; guarded by export_lock_
  // The feed took the last seek up (or none was asked): the recorder was
  // told that the new position began, and a range sent now is told again.
  bool position_begun_ = true;  // guarded by export_lock_
  // The seek the running export's range waits for (the one on its way when
  // it was prepared: its own; 0 for none), and whether the feed went on
  // without taking that one up: the range would be cut from the position
  // left, so the export fails.
  uint64_t export_seek_ = 0;        // guarded by export_lock_
  bool export_seek_lost_ = false;   // guarded by export_lock_
  // The running export's seek was refused and is asked again (to
  // export_seek_to_ seconds) at the feed's next notices; its range holds
  // nothing until the feed takes it. Written under export_lock_, read on
  // the feed's threads without it first.
  std::atomic<bool> export_seek_wanted_{false};
  int32_t export_seek_to_ = 0;     // guarded by export_lock_
  int export_seek_refusals_ = 0;   // guarded by export_lock_
  std::atomic<bool> export_seek_asking_{false};  // one thread asks it at a time
  // The feed took the export's seek asked again; its range goes to the
  // recorder once the position left is let go. Guarded by export_lock_.
  bool cut_after_leave_ = false;
  // Counts the exports prepared: an ask of an export's seek belongs to the
  // one that asked it. Guarded by export_lock_.
  uint64_t export_ask_ = 0;
  // Asks the waiting export's seek again; on a feed notice's thread.
  void ask_export_seek_again();
  // The feed told the end of the playback while an export ran.
  void export_heard_playback_end();
  // The position the feed hands over now is the one played from here on:
  // the recorder is told (after the sound held for the position left was
  // dropped).
  void position_begins();
  // The feed told the end of the playback while an export ran and no seek
  // was on its way (push thread writes, GUI thread reads).
  std::atomic<bool> export_playback_ended_{false};
  // Hands the cut to the recorder once the recording's start is known.
  void send_cut_locked();
  bool prepare_record_locked(const VideoRecordParam* request);
  void update_live_stream_info_locked();
  bool stop_record_locked(ExportEnd end);

  // Draw commands on the record clock. A seek drops the held commands when
  // it is asked for and again when the feed has parked its push thread
  // (the buffering notice that follows), so that none of the position left
  // that was delivered in between stays. Known weakness: a seek asked for
  // while the feed buffers gets no such notice; should that buffering end
  // before the feed parks, the few commands it delivers in between are
  // drawn out of place (not lost).
  DrawCmdPacer draw_pacer_;
  // Each participant's clock against the record time (own lock).
  SenderClocks sender_clocks_;
  std::atomic<bool> seek_pending_{false};  // a seek waits for its buffering notice
  // A seek being asked of the feed (set_play_position): the feed's notices
  // that end a pending seek wait for its answer, so that one taken up
  // before the answer came finds it pending and its position left.
  std::mutex seek_mutex_;
  std::condition_variable seek_answered_;
  int seek_asking_ = 0;  // asks under way (the GUI's, a feed thread's); guarded by seek_mutex_
  int reports_while_seeking_ = 0;  // guarded by seek_mutex_
  uint64_t seek_count_ = 0;  // seeks the feed accepted; guarded by seek_mutex_
  int64_t seek_ms_ = 0;      // where the last of them goes; guarded by seek_mutex_
  uint64_t lost_seek_ = 0;   // the last one the feed went on without; guarded by seek_mutex_
  // The last seek asked was refused, and where it went: an export
  // prepared next for a range from there waits for it. Guarded by seek_mutex_.
  bool last_ask_refused_ = false;
  int64_t refused_ms_ = 0;
  // A position report told where playback is since the last seek was
  // taken up (or none was): the feed has moved on from it. Guarded by
  // seek_mutex_.
  bool played_since_take_up_ = true;
  // The feed told the end of the playback and took no seek since: it tells
  // nothing more until one is asked. Guarded by seek_mutex_.
  bool playback_over_ = false;
  // Ends the pending seek (its buffering notice came): true when one was.
  bool take_up_seek();
  // Whether a position report tells where playback is (not the position a
  // pending seek leaves); one that shows the feed went on without taking
  // the seek up ends it.
  bool report_tells_position();

  // The recording's start on the record clock: a position report tells
  // the play time of the record the feed is about to deliver, whose record
  // time comes with the next frame (an earlier frame held back may come
  // first: the largest difference is the start). Learnt on the push
  // thread, not while a seek is on its way (frames of the old position).
  static constexpr int64_t kUnknownStart = INT64_MIN;
  std::atomic<int64_t> reported_play_ms_{-1};
  std::atomic<int64_t> record_start_ms_{kUnknownStart};
  void learn_record_start(uint64_t record_time);

  // Stream ends take effect when they are heard (stream_end_queue.h): a
  // held end is carried out on the feed's next notice or frame once the
  // record clock reached it, on that feed thread as an end told at once
  // would be. A seek carries out the held ones at once (the position left
  // is not heard any more); a stop forgets them (it removes every stream).
  // The end of everything (command 4) waits on the push thread until all
  // that was delivered is heard, then removes the streams and tells the
  // window, in that order as before; a seek or a stop ends that wait
  // (end_wait_round_ moves on) and the end is not told.
  StreamEndQueue stream_ends_;
  std::atomic<bool> paused_{false};
  std::mutex control_watch_mutex_;
  std::function<void(Control, int32_t)> control_watcher_;  // guarded by control_watch_mutex_
  void tell_control(Control control, int32_t seconds);
  std::mutex end_wait_mutex_;
  std::condition_variable end_wait_;
  uint64_t end_wait_round_ = 0;  // guarded by end_wait_mutex_
  std::optional<int64_t> heard_now() const;
  void end_heard_streams();
  void end_held_streams_now();
  void wake_end_wait(bool cancel);
  bool wait_until_all_heard();

  // The QoS report: one producer at a time among the data callers.
  std::mutex qos_lock_;
  uint64_t last_qos_ms_ = 0;       // guarded by qos_lock_
  std::vector<char> qos_text_;     // guarded by qos_lock_
};
