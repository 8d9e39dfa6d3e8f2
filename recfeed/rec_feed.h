// RecFeed: the one object behind the feed's exports.
//
// The road of a playback: start reads the configuration, starts the
// statistics, tells the player that buffering begins (command 5), parses
// the address and logs into the recording's storage through the file
// reader; the start thread then loads the index, announces the total time
// (command 3) and the first layout, and starts two threads:
//   - the buffer thread (producer) reads every stream of the current group
//     record by record ahead of the play position into the pre-buffer queue,
//     moves what is due into the play queue, fetches the key frames a
//     stream needs where it starts mid-way, ends buffering (command 6),
//     reports progress (command 8) and queues the next group's layout;
//   - the push thread (consumer) takes the play queue in order, paces data
//     records on the play clock, announces layouts (10), stream starts and
//     stops (0, 1), the play time (2) and the end (4), and hands media
//     records to the frame assembler, whose frames reach the data callback
//     through `FrameDelivery`, and draw commands to the data callback.
// A seek (or a window-mode change) runs as one task on the task dealer: it
// parks both threads, empties the queues, tells the player which streams
// end, builds the readers for the new position and lets the threads run.
//
// Threads: start and stop run on the player's coordinator thread; pause,
// resume and seeks take the control lock and may come from any thread.
// Every hand-shake wait ends when the running flag clears, so stop never
// hangs; stop joins every thread and stops the task dealer before it
// returns, so no callback follows it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/gmhelper/gm_lock.h"
#include "corekit/task/itask.h"
#include "corekit/task/task_dealer.h"
#include "recfeed/buffer_read_recorder.h"
#include "recfeed/feed_config.h"
#include "recfeed/feed_queues.h"
#include "recfeed/file_reader.h"
#include "recfeed/frame_assembler.h"
#include "recfeed/frame_delivery.h"
#include "recfeed/index_manager.h"
#include "recfeed/ms_ticks.h"
#include "recfeed/play_clock.h"
#include "recfeed/rec_feed_api.h"
#include "recfeed/recording_name.h"
#include "recfeed/resource_manager.h"
#include "recfeed/storage_access.h"
#include "recfeed/stream_book.h"

namespace recfeed {

// The pause hand-shake between a controller (the seek task) and one feed
// thread: the controller requests, the thread acknowledges and idles until
// the request clears. Both waits also end when `running` clears (looked at
// every kIdleWait). The thread's other idle waits go through idle(), which
// a request, a release or wake() cut short: a seek does not wait for the
// thread to finish a nap before it is parked, nor for it to look again
// after it is let go.
class PauseHandshake {
 public:
  // Thread side, once per loop pass; returns after any requested pause.
  void park_if_requested(const std::atomic<bool>& running, const char* what);
  // Controller side: true once the thread is parked; false when `running`
  // cleared first (the request is withdrawn).
  bool park(const std::atomic<bool>& running);
  void release();
  // Thread side: waits at most `ms`, less when woken.
  void idle(uint32_t ms);
  // Thread side: waits until woken or a pause is requested, with no time
  // limit: for a state that only another thread's call ends (a pause the
  // player lifts), which wakes it.
  void idle_until_woken();
  // Idle waits ended so far (tests: a paused thread stays asleep).
  uint64_t idles() const { return idles_.load(std::memory_order_relaxed); }
  // Any thread: what the thread idles for may have changed.
  void wake();
  // Any thread: a pause is requested and not yet released.
  bool requested() const { return request_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool woken_ = false;  // guarded by mutex_
  std::atomic<uint64_t> idles_{0};
  // Written under mutex_, read anywhere.
  std::atomic<bool> request_{false};
  std::atomic<bool> acknowledged_{false};
};

class RecFeed;

// Marks the running thread as one of `feed`'s for as long as it lives (the
// start, buffer and push threads, the feed's tasks), so that a stop called
// from a callback on it knows it cannot join it.
class OwnThreadMark {
 public:
  explicit OwnThreadMark(const RecFeed* feed);
  ~OwnThreadMark();
  OwnThreadMark(const OwnThreadMark&) = delete;
  OwnThreadMark& operator=(const OwnThreadMark&) = delete;

 private:
  const RecFeed* previous_;
};

// The seek task: one pending seek at a time; embedded in the feed and never
// freed by the task dealer.
class Seeker final : public ITask {
 public:
  explicit Seeker(RecFeed& feed) : feed_(feed) {}
  // Queues a seek on `dealer`; false while one is pending (logged).
  bool do_task(uint64_t play_time, const DpSeekRequest& request, TaskDealer& dealer);
  void execute() override;

 private:
  RecFeed& feed_;
  GMLock lock_;
  bool idle_ = true;          // guarded by lock_
  uint64_t play_time_ = 0;    // guarded by lock_
  DpSeekRequest request_;     // guarded by lock_
  uint32_t requested_at_ = 0;  // guarded by lock_
};

class RecFeed {
 public:
  using StorageFactory = std::function<std::unique_ptr<IStorageAccess>()>;

  static constexpr uint32_t kIdleWait = 10;   // ms: paused, buffering, hand-shakes
  static constexpr uint32_t kEmptyWait = 100;  // ms: nothing to read or play

  // `config`, `stats` and `ticks` must outlive the feed. `ticks` paces the
  // records and drives the frame assembler (tests pass a faster clock).
  // `clock_sleep` is how the push thread waits for `ticks` to move on
  // (PlayClock); empty, it sleeps. Tests that step `ticks` by hand step it
  // there.
  RecFeed(Config& config, ResourceManager& stats, const MsTicks& ticks = system_ms_ticks(),
          PlayClock::Sleep clock_sleep = {});
  ~RecFeed();
  RecFeed(const RecFeed&) = delete;
  RecFeed& operator=(const RecFeed&) = delete;

  // Set before start.
  void set_cmd_callback(DpCmdCallback callback) { cmd_callback_ = callback; }
  void set_data_callback(DpDataCallback callback);
  // Whether decode-only camera frames carry kDpFrameDecodeOnly (else 0).
  void set_decode_only_marks(bool on) { delivery_.set_decode_only_marks(on); }
  // Tests: read the configuration from this file instead of the one beside
  // the program; reach the recording through this storage instead of the
  // cluster.
  void set_config_path(std::string path) { config_path_ = std::move(path); }
  void set_storage_factory(StorageFactory factory) { storage_factory_ = std::move(factory); }

  // False when already running, on a failure (reported as command 7), when
  // stopped during its login, or when called on a thread of the feed. A
  // failure, here or later on the start thread (the index), leaves the
  // feed stopped: the next start needs no stop first. Once the
  // configuration is read, buffering (command 5) is announced on the
  // calling thread before anything else is done, so every later failure
  // comes after it; the notice is sent with no lock held, and a stop from
  // inside it is one during the start.
  bool start(const char* address);
  // Stops playback; no callback follows its return. From any thread, at
  // any moment of a start: from the buffering notice to the end of a
  // start's login it only marks the feed
  // stopped (the start, once its login returns, takes down what it made
  // and returns false); on the player's thread it joins every thread of
  // the feed before it returns; on one of the feed's own (a callback), it
  // only tells them to end, and the next start or the destructor joins
  // them.
  void stop();
  // True on a thread of this feed (start, buffer, push, its tasks).
  bool on_own_thread() const;
  void pause();
  void resume();
  // Queues a seek to `play_time_ms` with a stream choice; false when it lies
  // at or past the end of the last layout, before playback has begun, or
  // while another seek is pending.
  bool seek(uint64_t play_time_ms, const DpSeekRequest& request);
  // The play position the viewer sees (ms from the recording's begin): that
  // of the last paced record pushed, or the target of the last seek while
  // nothing was pushed since; never that of a record only queued (queues
  // hold key frames and draw commands from before a seek target). For the
  // window-mode exports; false while nothing was pushed since the start.
  bool play_position(uint64_t& out) const;

  bool running() const { return running_.load(); }
  bool paused() const { return paused_.load(); }
  // Idle waits the push and buffer threads ended so far (tests: a paused
  // feed's threads stay asleep).
  uint64_t idle_waits() const { return push_pause_.idles() + buffer_pause_.idles(); }
  bool playing() const { return playing_.load(); }
  IndexManager& index_manager() { return index_manager_; }
  FileReader& file_reader() { return file_reader_; }
  FeedQueues::Figures queue_figures() { return queues_.figures(); }
  const RecordingName& recording_name() const { return name_; }

 private:
  friend class Seeker;
  friend class FillBeforeDrawcmdTask;

  // Controller (rec_feed.cpp).
  void start_proc();
  // A start that cannot go on: the feed is left stopped. Controller's
  // thread, lifecycle_lock_ held.
  void abandon_start();
  // The start thread's failure: stopped, then told once (command 7) unless
  // a stop came first; the next start, stop or the destructor joins it.
  void start_thread_failed(const std::string& text);
  // The joins and releases of a stop; not on a thread of the feed.
  void finish_stop();
  void start_notify(const std::string& text);
  void totaltime_notify();
  void cache_empty_notify();
  void cache_not_empty_notify();
  void command(int code, void* payload);
  void sleep_ms(uint32_t ms) const;

  // Push thread (push_thread.cpp).
  void push_data_proc();
  void push_layout(const FeedItem& item);
  void push_stream_change(const FeedItem& item);
  void push_data(FeedItem& item);
  void deal_stream_start_stop(uint32_t user_id, uint32_t media_type, bool start);
  // Everything is read and both queues are empty.
  bool nothing_left();
  // That, and no stream is announced.
  bool everything_played();
  // Command 4, once.
  void end_playback();
  // Lets out every video frame the assembler holds complete (after the
  // tick of the last piece input has passed), when a seek or unpaced
  // records may have left some there: the pictures that lead the decoder
  // to a seek point, and the seek point's own, go out before the push
  // thread first waits for the clock, not one per later record.
  void deliver_held_frames();
  StreamBook::Position position() const;

  // Buffer thread (buffer_thread.cpp).
  void buffer_data_proc();
  // The buffer thread's wait when it has nothing to read: until woken while
  // paused, else at most kEmptyWait.
  void idle_buffer();
  bool read_records(FetchGate* gate);
  void update_buffer_state(int64_t result);
  void queue_layout(uint64_t play_time);

  // Key frames and draw commands (draw_commands.cpp).
  uint64_t buffer_key_frames(uint64_t play_time, const StreamReader& reader, FetchGate* gate);
  void fetch_kps(uint64_t play_time, const std::vector<StreamSlot>& streams,
                 std::vector<BodyRecord>& out, FetchGate* gate);
  // The records of camera video `slot` from the newest key frame in
  // `records` (the key frames fetched for the stream's first record, which
  // has record time `first_time`) up to that record, appended to `records`;
  // every record before `first_time` is marked decode-only. At most
  // kMaxLeadInRecords, or records up to kMaxLeadInBytes of bodies, are read
  // (the pictures between key frames of a sane recording are far fewer; a
  // recording with hardly any key frames must not hold its whole file).
  static constexpr size_t kMaxLeadInRecords = 4096;
  static constexpr uint64_t kMaxLeadInBytes = 64ull << 20;
  void fetch_lead_in(const StreamSlot& slot, uint64_t first_time, std::vector<BodyRecord>& records,
                     FetchGate* gate);
  void deal_draw_cmd(bool whiteboard, bool full, const char* body, int length,
                     const BodyRecord& record);
  // Earlier draw commands fetched while the play queue was at `epoch`.
  void queue_data(std::vector<BodyRecord> records, uint64_t epoch);
  void forget_key_frames(const StreamKey& key);

  // Seeking (seek.cpp).
  // True when it left the push thread parked for the seek task to release
  // once it is idle again (then nothing of the new position reaches the
  // player while the seek still counts as pending).
  bool do_seek(uint64_t play_time, const DpSeekRequest& request);
  void notify_stream_end_when_seek(const StreamGroup& first);
  FetchGate* current_gate();  // a reference for the caller to release

  Config& config_;
  ResourceManager& stats_;
  const MsTicks& ticks_;
  // Set by the player's thread, read on the feed's threads.
  std::atomic<DpCmdCallback> cmd_callback_{nullptr};
  std::atomic<DpDataCallback> data_callback_{nullptr};
  std::string config_path_;
  StorageFactory storage_factory_;
  std::atomic<bool> running_{false};
  std::atomic<bool> playing_{false};  // the buffer and push threads run
  // A stop left joins and releases to finish_stop; set before the running
  // flag clears, so a start that sees the flag clear also sees this.
  std::atomic<bool> stop_pending_{false};
  // Orders a start against a stop from another thread: start holds it
  // except from its buffering notice to the end of its login, stop from outside the feed's threads while it
  // decides and joins (a thread of the feed never takes it, so a join
  // under it cannot wait on a callback that wants it).
  std::mutex lifecycle_lock_;
  std::atomic<bool> logging_in_{false};  // written under lifecycle_lock_
  std::thread start_thread_;
  std::thread buffer_thread_;
  std::thread push_thread_;
  TaskDealer dealer_;
  bool dealer_started_ = false;  // controller's thread
  IndexManager index_manager_;
  FileReader file_reader_;
  RecordingName name_;
  // Record times of the recording's first and last records; written by the
  // start thread before the playback threads start, read everywhere.
  std::atomic<uint64_t> begin_time_{0};
  std::atomic<uint64_t> end_time_{0};

  std::mutex control_lock_;  // seek, window modes, pause, resume
  std::atomic<uint32_t> seek_count_{0};  // seeks accepted
  // Seeks carried out (done or given up), counted before the push thread is
  // let go; it catches up with seek_count_ once no seek is pending.
  std::atomic<uint32_t> seeks_done_{0};
  // A seek accepted and not yet carried out (one carried out before its
  // count went up is not pending).
  bool seek_pending() const { return static_cast<int32_t>(seeks_done_.load() - seek_count_.load()) < 0; }
  DpSeekRequest window_request_;  // guarded by control_lock_
  std::atomic<bool> paused_{false};

  // Buffering and the buffer side.
  std::atomic<bool> buffering_{false};
  bool begin_cache_logged_ = false;  // buffer thread
  uint32_t buffering_since_ = 0;     // ticks; start of the whole buffering
  uint32_t data_buffering_since_ = 0;  // ticks; buffer thread
  std::atomic<int64_t> buffer_state_{0};  // 0 reading, -1 all read, > 0 next group's start
  DpLayout buffer_layout_;  // buffer thread; the seek while it is parked
  BufferReadRecorder recorder_;
  FeedQueues queues_;
  PauseHandshake buffer_pause_;
  GMLock gate_lock_;
  FetchGate* gate_ = nullptr;  // guarded by gate_lock_; one reference held
  // The private gates of the earlier-draw-command tasks: a seek leaves
  // them open, a stop closes them.
  GMLock task_gates_lock_;
  std::set<FetchGate*> task_gates_;  // guarded by task_gates_lock_
  GMLock key_frames_fetched_lock_;
  std::set<StreamKey> key_frames_fetched_;  // guarded by key_frames_fetched_lock_

  // The push side.
  PauseHandshake push_pause_;
  PlayClock clock_;
  PlayTimeNotice play_notice_;
  StreamBook book_;  // push thread; the seek while it is parked
  std::atomic<bool> all_ended_{false};
  // The position the viewer sees (play time, ms; -1: nothing pushed since
  // the start): set by the push thread, and by a seek while it is parked.
  std::atomic<int64_t> shown_play_time_{-1};
  std::atomic<int> draw_mode_{StreamBook::kNoDrawing};  // mirrors book_ for the draw tasks
  DpLayout push_layout_;  // push thread; the seek while it is parked
  bool last_layout_ = false;
  FrameDelivery delivery_;
  std::unique_ptr<MEET_MRConverTool> assembler_;  // push thread; start thread and seek while parked
  // The assembler may hold frames due before the next pacing wait (set by
  // a seek and by unpaced media records); the tick of the last piece put
  // in. Push thread; the seek while it is parked.
  bool held_frames_ = false;
  uint32_t last_input_tick_ = 0;

  Seeker seeker_{*this};
};

}  // namespace recfeed
