#include "player/core/data_coordinator.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/gmhelper/gm_file_system_utility.h"
#include "log/log_sink.h"
#include "platform/clock.h"
#include "platform/dirs.h"
#include "player/core/crash_handler.h"
#include "player/core/window_request_gate.h"
#include "player/player_log.h"
#include "recfeed/layout_timeline.h"

namespace {

constexpr const char kFeedFile[] = "rec_feed_2.0.so";
constexpr std::string_view kPlayerVersion = "V2.0";
// Pacing of the participants' pictures against the mixed sound, ms.
constexpr int kSyncRegionLeftMs = 100;
constexpr int kSyncRegionRightMs = 0;

// The coordinator the feed's context-free callbacks reach.
std::atomic<DataCoordinator*> g_bound{nullptr};

void feed_cmd_cb(int code, void* payload) {
  if (DataCoordinator* dc = g_bound.load()) dc->on_command(code, payload);
}

void feed_data_cb(const DpFrameInfo* info, const void* data, int length) {
  DataCoordinator* dc = g_bound.load();
  if (dc == nullptr || info == nullptr) return;
  dc->deal_data(info->user_id, info->media_type, info->data_type, data, length, info->record_time);
}

void dp_report_cb(int state, const char* text) {
  COORDINATOR_LOG(1, "dp_report_cb", "dp_report_cb state %d %s ", state, text != nullptr ? text : "");
}

// The notices that only move the window's position, progress and
// buffering cover go on while the media are set up; the others create
// streams, route frames, change the layout or tell the user of the end or
// a failure, and wait for the set-up.
bool needs_media(int code) {
  switch (code) {
    case kDpPlayTime:
    case kDpTotalTime:
    case kDpBufferingBegins:
    case kDpBufferingEnds:
    case kDpBufferProgress:
    case 9:
      return false;
    default:
      return true;
  }
}

std::string running_program_dir() {
  std::string dir, name;
  if (!GMFileSystemUtility::getModuleDir(dir, name, nullptr)) return {};
  return dir;
}

bool all_callbacks_set(const PlayCallBacks& cb) {
  return cb.acquire_window_handle_cb && cb.release_window_cb && cb.set_total_time_cb && cb.catch_empty_cb &&
         cb.catch_unempty_cb && cb.set_current_play_pos_cb && cb.play_over_cb && cb.play_error_cb &&
         cb.cache_progress_cb && cb.file_play_time_info_cb && cb.set_window_layout_cb;
}

// Copies `text` with its terminating zero; false when it does not fit.
template <size_t N>
bool copy_path(char (&field)[N], const std::string& text) {
  if (text.size() >= N) return false;
  std::memcpy(field, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

DataCoordinator::DataCoordinator(CoordinatorSetup setup)
    : program_dir_(setup.program_dir.empty() ? running_program_dir() : setup.program_dir),
      feed_path_(setup.feed_path.empty() ? (program_dir_.empty() ? std::string() : program_dir_ + "/" + kFeedFile)
                                         : setup.feed_path),
      media_(setup.media != nullptr ? *setup.media : real_media_api()),
      export_sync_id_(std::to_string(plat::wall_clock_ms())),
      draw_pacer_([this](RecordClockTime* time) {
                    return media_.GetRecordClockTime != nullptr && media_.GetRecordClockTime(time) == 0;
                  },
                  [this](const char* data, int32_t length) {
                    if (int32_t ret = media_.GEO_PushCmdData(data, length); ret != 0) {
                      COORDINATOR_LOG(3, "DataCoordinator::deal_data", "GEO_PushCmdData fail %d datalen %d", ret,
                                      length);
                    }
                  }),
      qos_text_(0x100001, '\0') {}

DataCoordinator::~DataCoordinator() {
  wait_start_ahead();
  wait_feed_loaded();
  DataCoordinator* self = this;
  g_bound.compare_exchange_strong(self, nullptr);
}

DataCoordinator& DataCoordinator::instance() {
  static DataCoordinator* coordinator = new DataCoordinator();  // lives as long as the feed's threads may
  return *coordinator;
}

void DataCoordinator::install_crash_handler() {
  const std::string crash_dir = plat::writable_dir(program_dir_, "");
  CCrashProcCtrl::installCrashProcCtrl(0, crash_dir.c_str());
}

void DataCoordinator::load_feed_ahead() {
  if (feed_loader_.joinable()) return;
  try {
    feed_loader_ = std::thread([this] {
      std::lock_guard lock(start_lock_);
      bind_feed();  // a failure is logged; the start tries again and reports it
    });
  } catch (const std::system_error&) {
    // No thread to be had: the start loads the feed itself.
  }
}

void DataCoordinator::wait_feed_loaded() {
  if (feed_loader_.joinable()) feed_loader_.join();
}

void DataCoordinator::start_play_ahead(const PlayCallBacks& callbacks, std::string url) {
  if (ahead_.thread.joinable()) return;
  ahead_.callbacks = callbacks;
  ahead_.url = std::move(url);
  {
    std::lock_guard lock(ahead_.hold_mutex);
    ahead_.hold_media = true;
  }
  try {
    ahead_.thread = std::thread([this] { ahead_.result = start_now(&ahead_.callbacks, ahead_.url.c_str()); });
  } catch (const std::system_error&) {
    release_media_hold();  // no thread to be had: the window's start does it all
  }
}

void DataCoordinator::release_media_hold() {
  {
    std::lock_guard lock(ahead_.hold_mutex);
    ahead_.hold_media = false;
  }
  ahead_.hold_released.notify_all();
}

void DataCoordinator::wait_start_ahead() {
  release_media_hold();
  if (ahead_.thread.joinable()) ahead_.thread.join();
}

int32_t DataCoordinator::start_play(const PlayCallBacks* callbacks, const char* url, const char* /*password*/) {
  if (ahead_.thread.joinable()) {
    wait_start_ahead();
    if (callbacks != nullptr && *callbacks == ahead_.callbacks && url != nullptr && ahead_.url == url)
      return ahead_.result;
  }
  return start_now(callbacks, url);
}

int32_t DataCoordinator::start_now(const PlayCallBacks* callbacks, const char* url) {
  wait_feed_loaded();
  install_crash_handler();
  Log::open(true, "-mXAezte", false);
  std::lock_guard lock(start_lock_);
  if (started_) {
    COORDINATOR_LOG(1, "DataCoordinator::start_play", "already start!");
    return kDcStarted;
  }
  return start_locked(callbacks, url != nullptr ? url : "");
}

int32_t DataCoordinator::start_locked(const PlayCallBacks* callbacks, const char* url) {
  COORDINATOR_LOG(2, "DataCoordinator::start_play", "url %s ", url);
  // Another recording starts elsewhere on the clock.
  record_start_ms_ = kUnknownStart;
  reported_play_ms_ = -1;
  // Nothing of the last playback holds on: the ends and deliveries its push
  // thread told while the stop took the feed down, the pause it stopped in
  // (the clock and the sound's ticks are the whole process's: a new
  // playback held by an earlier one's pause would never mix a block).
  stream_ends_.TakeAll();
  let_pause_go();
  AvCoreInitParam param{};
  if (program_dir_.empty()) {
    COORDINATOR_LOG(3, "DataCoordinator::start_play", "getModulePath fail");
    return kDcNoProgramDir;
  }
  const std::string log_path = plat::writable_dir(program_dir_, "/LOG/LOG");
  const bool made = plat::make_directories(log_path, 0700);
  COORDINATOR_LOG(2, "DataCoordinator::start_play", "AvCore log_path %s ret %d", log_path.c_str(), made ? 1 : 0);
  if (!copy_path(param.RozidovConfigPath, program_dir_) || !copy_path(param.TraceLogPath, log_path)) {
    COORDINATOR_LOG(3, "DataCoordinator::start_play", "program path too long: %s", program_dir_.c_str());
    return kDcNoProgramDir;
  }
  param.reportFunCallBack = dp_report_cb;

  // The media set-up and the feed's login (then its index load, on the
  // feed's start thread) wait for nothing of each other: they run at the
  // same time, and what the feed delivers meanwhile that needs the media
  // waits in setup_gate_. The results are those of the set-up done first.
  MediaSetUp setup;
  setup_gate_.begin();
  std::thread setup_thread;
  try {
    setup_thread = std::thread([this, &param, &setup] { set_up_media(param, setup); });
  } catch (const std::system_error&) {
    set_up_media(param, setup);  // no thread to be had: one after the other
  }
  const auto join_setup = [&] {
    if (setup_thread.joinable()) setup_thread.join();
  };

  int32_t refused = check_start(callbacks, url);
  if (refused != 0) {
    join_setup();
    if (setup.init_result != 0) return setup.init_result;
    release_media();
    return refused;
  }
  callbacks_ = *callbacks;

  // From here the feed's threads may call back into this coordinator.
  window_request_gate().open();
  g_bound.store(this);
  feed_->set_data_callback(feed_data_cb);
  if (feed_->mark_decode_only_frames != nullptr) feed_->mark_decode_only_frames(true);
  feed_->set_cmd_callback(feed_cmd_cb);
  started_ = true;
  const uint64_t feed_from = plat::monotonic_ms();
  feed_->start(url);
  COORDINATOR_LOG(2, "DataCoordinator::start_play", "feed started in %llu ms",
                  static_cast<unsigned long long>(plat::monotonic_ms() - feed_from));
  join_setup();
  if (setup.init_result == 0 && setup.device_result == 0) return kDcStarted;

  // The set-up failed: the notices it held are dropped (setup_gate_), and
  // the feed stops before it delivers more.
  window_request_gate().close();
  feed_->stop();
  started_ = false;
  if (setup.init_result != 0) return setup.init_result;
  release_media();
  return setup.device_result;
}

void DataCoordinator::set_up_media(const AvCoreInitParam& param, MediaSetUp& setup) {
  {
    std::unique_lock lock(ahead_.hold_mutex);
    ahead_.hold_released.wait(lock, [this] { return !ahead_.hold_media; });
  }
  const uint64_t from = plat::monotonic_ms();
  setup.init_result = init_media(param);
  if (setup.init_result == 0) setup.device_result = find_audio_device();
  const bool succeeded = setup.init_result == 0 && setup.device_result == 0;
  COORDINATOR_LOG(succeeded ? 2 : 3, "DataCoordinator::start_play", "media set up in %llu ms: %s",
                  static_cast<unsigned long long>(plat::monotonic_ms() - from), succeeded ? "done" : "failed");
  setup_gate_.finish(succeeded);
}

int32_t DataCoordinator::init_media(const AvCoreInitParam& param) {
  if (int ret = media_.AvCoreInit(&param); ret != 0) {
    COORDINATOR_LOG(3, "DataCoordinator::start_play", "AvCoreInit fail ret %d ", ret);
    return kDcNoProgramDir;
  }
  // A picture goes to its window once the sound has reached its time stamp,
  // not up to 100 ms before it (the framework's default): what the sound
  // server still holds already puts the sound behind the mixed time.
  media_.SetAVSyncRegion(kSyncRegionLeftMs, kSyncRegionRightMs);
  AvCoreInitParam engine_param = param;
  if (int32_t ret = media_.GEO_InkGeometryInit(&engine_param, nullptr, 1); ret != 0) {
    COORDINATOR_LOG(3, "DataCoordinator::start_play", "GEO_InkGeometryInit fail ret %d ", ret);
    media_.AvCoreRelease();
    return kDcAnnotationInitFailed;
  }
  return 0;
}

int32_t DataCoordinator::find_audio_device() {
  char* names[1] = {audio_device_};
  int count = 0;
  if (int ret = media_.GetAudioRenderDeviceList(names, 1, &count); ret != 0) {
    COORDINATOR_LOG(3, "DataCoordinator::start_play", "GetAudioRenderDeviceList fail %d", ret);
    // No sound server to ask: no output device either.
    return kDcNoCallbacks;
  }
  audio_device_[sizeof audio_device_ - 1] = '\0';
  COORDINATOR_LOG(2, "DataCoordinator::start_play", "audio_dev_name %s device_num %d", audio_device_, count);
  return count == 0 ? kDcNoCallbacks : 0;
}

int32_t DataCoordinator::check_start(const PlayCallBacks* callbacks, const char* url) {
  const std::string_view whole(url);
  const std::string version(whole.substr(0, whole.find('/')));
  if (version.empty() || version[0] != 'V') {
    COORDINATOR_LOG(2, "DataCoordinator::start_play", "logcal error no Version num,url %s!", url);
    return kDcNoVersion;
  }
  if (version != kPlayerVersion) {
    COORDINATOR_LOG(3, "DataCoordinator::start_play", "播放器和录制服务器版本不匹配,播放器版本:%s,录制服务器版本:%s",
                    std::string(kPlayerVersion).c_str(), version.c_str());
    return kDcVersionMismatch;
  }
  if (int32_t ret = bind_feed(); ret != 0) return ret;
  if (callbacks == nullptr) {
    COORDINATOR_LOG(3, "DataCoordinator::start_play", "PlayCallBacks==NULL");
    return kDcNoCallbacks;
  }
  if (!all_callbacks_set(*callbacks)) {
    COORDINATOR_LOG(3, "DataCoordinator::start_play", "PlayCallBacks中有回调为NULL");
    return kDcCallbackMissing;
  }
  return 0;
}

int32_t DataCoordinator::bind_feed() {
  if (feed_ != nullptr) return 0;
  if (feed_path_.empty() || feed_path_[0] != '/') {
    // Never a search by name: the feed comes from the program's own folder.
    COORDINATOR_LOG(3, "DataCoordinator::start_play", "rec_feed_2.0.dll not exist: no absolute path");
    return kDcFeedNotLoaded;
  }
  plat::Error error;
  auto feed = std::make_unique<Feed>();
  feed->module = plat::Module::load(feed_path_, error);
  if (!feed->module.loaded()) {
    COORDINATOR_LOG(3, "DataCoordinator::start_play", "rec_feed_2.0.dll not exist: %s", error.message.c_str());
    return kDcFeedNotLoaded;
  }
  bool complete = true;
  const auto bind = [&](auto& slot, const char* name) {
    slot = feed->module.function<std::remove_reference_t<decltype(slot)>>(name);
    if (slot == nullptr) {
      COORDINATOR_LOG(3, "DataCoordinator::start_play", "rec_feed_2.0.dll lacks %s", name);
      complete = false;
    }
  };
  bind(feed->start, "dp_start");
  bind(feed->stop, "dp_stop");
  bind(feed->resume, "dp_resume");
  bind(feed->pause, "dp_pause");
  bind(feed->set_cmd_callback, "dp_set_cmd_callback");
  bind(feed->set_data_callback, "dp_set_data_callback");
  bind(feed->set_palytime, "dp_set_palytime");
  bind(feed->set_big_stream_window_mode, "dp_set_big_stream_window_mode");
  bind(feed->set_small_stream_window_mode, "dp_set_small_stream_window_mode");
  bind(feed->set_single_window_mode, "dp_set_single_window_mode");
  if (!complete) return kDcFeedNotLoaded;
  // This player decodes the pictures that lead to a seek point without
  // showing them, so it asks the feed to mark them.
  feed->mark_decode_only_frames =
      feed->module.function<decltype(&dp_mark_decode_only_frames)>("dp_mark_decode_only_frames");
  feed_ = std::move(feed);
  COORDINATOR_LOG(2, "DataCoordinator::start_play", "load library rec_feed_2.0.dll suc!");
  return 0;
}

void DataCoordinator::release_media() {
  media_.GEO_InkGeometryUninit();
  media_.AvCoreRelease();
}

int32_t DataCoordinator::stop_play() {
  // An export still running when playback ends (the window closed by the
  // window system, a signal) is finished, not left without its index.
  if (m_mp4_stream_id.load() != 0) stop_video_record(ExportEnd::kFinish);
  // Then: a push thread waiting for a window is answered now, so that the
  // feed's stop below can end it.
  window_request_gate().close();
  // A push thread that waits for the end to be heard goes on, so the feed
  // can stop; the held ends go with every stream below.
  wake_end_wait(true);
  stream_ends_.TakeAll();
  if (feed_ != nullptr && started_) feed_->stop();
  // Nothing held reaches the engine once it is ended.
  draw_pacer_.Stop();
  // A seek not taken up is forgotten with the playback; the next one plays
  // from its start, its position begun (an export's range then hears it at
  // once). So is a seek the feed went on without: no export of the next
  // playback was asked with it.
  seek_pending_ = false;
  {
    std::lock_guard lock(seek_mutex_);
    lost_seek_ = 0;
    last_ask_refused_ = false;
    played_since_take_up_ = true;
    playback_over_ = false;
  }
  {
    std::lock_guard lock(export_lock_);
    position_begun_ = true;
  }
  remove_all_users();
  media_.GEO_InkGeometryUninit();
  // A pause ends with its playback; its streams are gone, so no tick of
  // theirs starts again on the let-go.
  let_pause_go();
  started_ = false;
  return 0;
}

void DataCoordinator::let_pause_go() {
  if (!paused_.exchange(false)) return;
  if (media_.SetRecordClockHeld != nullptr) media_.SetRecordClockHeld(0);
  draw_pacer_.Hold(false);
}

void DataCoordinator::watch_controls(std::function<void(Control, int32_t)> watcher) {
  std::lock_guard lock(control_watch_mutex_);
  control_watcher_ = std::move(watcher);
}

void DataCoordinator::tell_control(Control control, int32_t seconds) {
  std::function<void(Control, int32_t)> watcher;
  {
    std::lock_guard lock(control_watch_mutex_);
    if (!control_watcher_) return;
    watcher = control_watcher_;
  }
  watcher(control, seconds);
}

int32_t DataCoordinator::pause_play() {
  tell_control(Control::kPause, 0);
  if (feed_ != nullptr) feed_->pause();
  // No sound comes while paused: the clock, which runs on through gaps in
  // the sound, must stand.
  if (media_.SetRecordClockHeld != nullptr) media_.SetRecordClockHeld(1);
  draw_pacer_.Hold(true);
  paused_ = true;
  wake_end_wait(false);
  return 0;
}

int32_t DataCoordinator::resume_play() {
  tell_control(Control::kResume, 0);
  if (media_.SetRecordClockHeld != nullptr) media_.SetRecordClockHeld(0);
  draw_pacer_.Hold(false);
  paused_ = false;
  stream_ends_.RestartHolds(plat::monotonic_ms());
  wake_end_wait(false);
  if (feed_ != nullptr) feed_->resume();
  return 0;
}

int32_t DataCoordinator::set_play_position(int32_t seconds) {
  tell_control(Control::kSeek, seconds);
  if (feed_ == nullptr) return 0;
  ask_seek(seconds);
  // Always 0: the feed also refuses a seek for a while after its buffering
  // notice, when the coordinator holds none pending, so its answer does not
  // tell whether the playback goes where it was asked.
  return 0;
}

bool DataCoordinator::ask_seek(int32_t seconds, uint64_t export_ask) {
  // The feed may take the seek up (its buffering notice) before it says it
  // accepts it: its notices wait until the answer is known and, for a seek
  // it takes, the position left is let go.
  {
    std::lock_guard lock(seek_mutex_);
    ++seek_asking_;
  }
  if (export_ask != 0) {
    // An export's seek asked again reaches the feed only while that export
    // still waits for it: one stopped since the ask was read asks nothing.
    // A take-up waits for this ask from here on; a stop or the next
    // export's prepare made while the feed answers is dealt with below.
    bool still_wanted;
    {
      std::lock_guard lock(export_lock_);
      still_wanted = export_seek_wanted_.load() && export_ask_ == export_ask && export_seek_to_ == seconds;
    }
    if (!still_wanted) {
      {
        std::lock_guard lock(seek_mutex_);
        --seek_asking_;
      }
      seek_answered_.notify_all();
      return false;
    }
  }
  // A seek the feed refuses changes nothing: the position goes on with its
  // sound, its held ends and its wait for the end (the feed tells the end
  // of everything once), and a seek still pending stays so.
  const bool accepted = feed_->set_palytime(seconds);
  if (accepted) {
    uint64_t count;
    {
      std::lock_guard lock(seek_mutex_);
      reports_while_seeking_ = 0;
      count = ++seek_count_;
      seek_ms_ = static_cast<int64_t>(seconds) * 1000;
      last_ask_refused_ = false;
      playback_over_ = false;
    }
    seek_pending_ = true;
    // The export whose seek this is, if one waits for it (0: none).
    uint64_t export_took = 0;
    {
      std::lock_guard lock(export_lock_);
      position_begun_ = false;
      if (export_ask != 0 && export_ask != export_ask_) {
        // The export that asked was stopped while the feed answered: the
        // playback goes where that one wanted. An export cut to a range and
        // made meanwhile on a seek still to be taken up (take-ups wait for
        // this ask) sees that seek replaced: it takes this one if it goes
        // to its range's start, else asks its own again, its range held
        // until then. One made on a position taken up before may have its
        // range open already: the playback leaves it, and it fails.
        if (m_mp4_stream_id.load() == 0 || !export_cut_given_ || export_seek_wanted_.load() || export_seek_lost_) {
          // Nothing of a range to lose: an export without one records what
          // plays, and one waiting for its seek asks it itself.
        } else if (export_seek_ == 0) {
          export_seek_lost_ = true;
          COORDINATOR_LOG(3, "DataCoordinator::set_play_position",
                          "an ended export's seek to %d s moved the playback of the export running", seconds);
        } else if (export_cut_.start_ms == int64_t{seconds} * 1000) {
          export_seek_ = count;
        } else {
          export_seek_ = 0;
          export_seek_wanted_ = true;
          export_seek_to_ = static_cast<int32_t>(export_cut_.start_ms / 1000);
          export_seek_refusals_ = 0;
          cut_after_leave_ = false;
          cut_sent_ = false;
          cut_held_ = false;
          send_cut_locked();
          COORDINATOR_LOG(2, "DataCoordinator::set_play_position",
                          "an ended export's seek to %d s replaced the export's: asked again at %d s", seconds,
                          export_seek_to_);
        }
      } else if (export_seek_wanted_.load() && export_seek_to_ == seconds) {
        // An export waiting for a seek there takes this one (a seek from
        // the window too).
        export_seek_wanted_ = false;
        export_seek_ = count;
        export_took = export_ask_;
        cut_after_leave_ = true;
        COORDINATOR_LOG(2, "DataCoordinator::set_play_position", "the feed took the export's seek to %d s", seconds);
      }
    }
    reported_play_ms_ = -1;
    draw_pacer_.Drop();
    // The position left is heard no more: its held ends go now, and a wait
    // for its end gives up (the end of a recording sought back from).
    wake_end_wait(true);
    end_held_streams_now();
    // The sound the streams hold for the position left goes now, as the
    // pictures held for it do: the break is heard at the click, and the new
    // position's first sound is taken as such however near it lies.
    if (media_.LeavePlayPosition != nullptr) media_.LeavePlayPosition();
    if (export_took != 0) {
      // The range goes to the recorder before the feed can take the seek up
      // (its notice waits for this ask to end), and only once the position
      // left is let go: a mark of an earlier take-up not yet told is then
      // dropped, and one told already came before this range.
      std::lock_guard lock(export_lock_);
      if (export_ask_ == export_took && std::exchange(cut_after_leave_, false)) send_cut_locked();
    }
    deal_set_play_position();
  }
  {
    std::lock_guard lock(seek_mutex_);
    --seek_asking_;
    if (!accepted) {
      last_ask_refused_ = true;
      refused_ms_ = static_cast<int64_t>(seconds) * 1000;
    }
  }
  seek_answered_.notify_all();
  return accepted;
}

bool DataCoordinator::take_up_seek() {
  std::unique_lock lock(seek_mutex_);
  seek_answered_.wait(lock, [this] { return seek_asking_ == 0; });
  const bool taken = seek_pending_.exchange(false);
  if (taken) played_since_take_up_ = false;
  return taken;
}

bool DataCoordinator::report_tells_position() {
  std::unique_lock lock(seek_mutex_);
  seek_answered_.wait(lock, [this] { return seek_asking_ == 0; });
  if (!seek_pending_.load()) {
    played_since_take_up_ = true;
    return true;
  }
  // One report may be on its way when the feed accepts a seek: its push
  // thread was past its look at the seek then, and then holds still until
  // the seek is carried out. A second one comes from a push thread that went
  // on without taking the seek up (its task failed: no recording at that
  // time) at the position left: the seek is over, and what the feed
  // delivers is played again.
  if (++reports_while_seeking_ < 2) return false;
  seek_pending_ = false;
  const uint64_t given_up = seek_count_;
  lost_seek_ = given_up;
  played_since_take_up_ = true;
  lock.unlock();
  COORDINATOR_LOG(3, "DataCoordinator::on_command", "the feed went on without taking the seek up");
  {
    // An export waiting on this seek would be cut from the position left
    // rather than from its range's start: it fails.
    std::lock_guard export_guard(export_lock_);
    if (m_mp4_stream_id.load() != 0 && export_seek_ == given_up) export_seek_lost_ = true;
  }
  // The position it goes on with is the one played.
  position_begins();
  return true;
}

bool DataCoordinator::set_big_stream_window_mode(const DpWindowKey* key) {
  return feed_ != nullptr && feed_->set_big_stream_window_mode(key);
}

bool DataCoordinator::set_small_stream_window_mode() {
  return feed_ != nullptr && feed_->set_small_stream_window_mode();
}

bool DataCoordinator::set_single_window_mode(const DpWindowKey* key) {
  return feed_ != nullptr && feed_->set_single_window_mode(key);
}

void DataCoordinator::on_command(int code, void* payload) {
  if (needs_media(code) && !setup_gate_.pass()) return;  // the set-up failed: the start says so
  end_heard_streams();
  const auto times = static_cast<const DpTimeRange*>(payload);
  switch (code) {
    case kDpStreamStarted:
    case kDpStreamStopped: {
      if (payload == nullptr) return;
      const auto* state = static_cast<const DpStreamState*>(payload);
      const auto user = static_cast<int32_t>(state->user_id);
      if (code == kDpStreamStarted) {
        // Back before its end was heard: the stream goes on.
        stream_ends_.Cancel(user, state->media_type);
        deal_convert_start_msg(user, state->media_type);
      } else if (seek_pending_.load() ||
                 !stream_ends_.Hold(user, state->media_type, heard_now(), plat::monotonic_ms())) {
        // Heard already, or of a position being left: it ends now.
        deal_convert_stop_msg(user, state->media_type);
      }
      update_live_stream_info();
      return;
    }
    case kDpPlayTime:
      // Until the feed takes up a seek (its buffering notice), a report
      // tells the position being left: the window already shows the new
      // one, and an export waiting for its range must not start on it.
      if (times != nullptr && report_tells_position()) {
        reported_play_ms_ = static_cast<int64_t>(times->start);
        callbacks_.set_current_play_pos_cb(static_cast<int64_t>(times->start), static_cast<int64_t>(times->end));
      }
      // The push thread goes on: the seek it carried out is over.
      ask_export_seek_again();
      return;
    case kDpTotalTime:
      if (times != nullptr) callbacks_.set_total_time_cb(static_cast<int64_t>(times->end - times->start));
      return;
    case kDpAllStreamsEnded:
      // What the streams hold is played and shown first. A seek or a stop
      // asked for before or meanwhile: this end is of a position left, the
      // streams go on at the new one or with the stop.
      if (!wait_until_all_heard()) return;
      stream_ends_.TakeAll();
      {
        std::lock_guard lock(seek_mutex_);
        playback_over_ = true;
      }
      if (m_mp4_stream_id.load() != 0) export_heard_playback_end();
      remove_all_users();
      callbacks_.play_over_cb();
      return;
    case kDpBufferingBegins:
      if (take_up_seek()) {
        draw_pacer_.Drop();
        // Ends and sound of the position left that came after the click
        // (sound still in a decoder then).
        end_held_streams_now();
        if (media_.LeavePlayPosition != nullptr) media_.LeavePlayPosition();
        // What the feed hands over from here on is the new position.
        position_begins();
      }
      callbacks_.catch_empty_cb();
      return;
    case kDpBufferingEnds:
      // A seek asked for while the feed was buffering brings no notice of
      // its own; nothing was delivered in between either.
      if (take_up_seek()) position_begins();
      callbacks_.catch_unempty_cb();
      ask_export_seek_again();
      return;
    case kDpStartFailed: {
      const auto* text = static_cast<const std::string*>(payload);
      callbacks_.play_error_cb(text != nullptr ? text->c_str() : nullptr);
      return;
    }
    case kDpBufferProgress:
      if (times != nullptr) {
        callbacks_.cache_progress_cb(static_cast<int64_t>(times->start), static_cast<int64_t>(times->end));
      }
      return;
    case 9:
      if (payload != nullptr) {
        callbacks_.file_play_time_info_cb(*static_cast<const std::list<FilePlayTimeInfo>*>(payload));
      }
      return;
    case kDpLayoutChanged:
      if (payload != nullptr) {
        send_layout(*static_cast<const recfeed::DpLayout*>(payload));
        update_live_stream_info();
      }
      return;
    default:
      return;
  }
}

void DataCoordinator::send_layout(const recfeed::DpLayout& layout) {
  std::list<WindowsLayout> list;
  for (const auto& [key, window] : layout.windows) {
    WindowsLayout item;
    item.canvas_width = layout.canvas_width;
    item.canvas_height = layout.canvas_height;
    item.user_id = static_cast<int32_t>(key.user_id);
    item.is_data = key.window_type != 1;
    item.window_type = key.window_type;
    item.x = window.x;
    item.y = window.y;
    item.width = window.width;
    item.height = window.height;
    list.push_back(item);
  }
  callbacks_.set_window_layout_cb(list);
  update_layout_rects(layout);
}

void DataCoordinator::deal_set_play_position() {
  // Camera windows stay with their participants. One whose streams go on at
  // the new position keeps its tile and its stream's render, and its next
  // start asks the GUI for nothing: a window request waits for the GUI
  // thread, and the feed's push thread would make one or two for each
  // participant, in turn, before the last of them got its pictures. One
  // whose streams end there gives its window back with their stop, as at
  // any end. Document streams start anew at the new position: their
  // windows are hidden until then and their streams dropped.
  std::vector<std::pair<int32_t, ParticipantEntry>> copies;
  {
    std::unique_lock lock(users_lock_);
    for (auto& [user, entry] : users_) {
      if (entry.doc_whd == 0 && entry.doc_vid == 0) continue;
      copies.emplace_back(user, entry);
      entry.doc_whd = 0;
      entry.doc_vid = 0;
    }
  }
  for (const auto& [user, entry] : copies) {
    if (entry.doc_whd != 0) {
      COORDINATOR_LOG(2, "DataCoordinator::deal_set_play_position", "window_hd %llu hidden DeleteStream %d",
                      static_cast<unsigned long long>(entry.doc_whd), entry.doc_vid);
      release_window(entry.doc_whd, kReleaseHideForSeek);
      media_.DeleteStream(entry.doc_vid);
      const GEO_StreamInfo info{entry.doc_whd, 2, entry.doc_vid};
      media_.GEO_RemoveStreamInfo(&info, 1);
    }
  }
}

std::optional<int64_t> DataCoordinator::heard_now() const {
  RecordClockTime time{};
  if (media_.GetRecordClockTime == nullptr || media_.GetRecordClockTime(&time) != 0) return std::nullopt;
  return time.recordMs;
}

void DataCoordinator::end_heard_streams() {
  if (!stream_ends_.holding()) return;
  const std::vector<StreamEndQueue::Key> due =
      stream_ends_.TakeHeard(heard_now(), plat::monotonic_ms(), paused_.load());
  for (const StreamEndQueue::Key& key : due) deal_convert_stop_msg(key.user, key.media);
  if (!due.empty()) update_live_stream_info();
}

void DataCoordinator::end_held_streams_now() {
  const std::vector<StreamEndQueue::Key> held = stream_ends_.TakeAll();
  for (const StreamEndQueue::Key& key : held) deal_convert_stop_msg(key.user, key.media);
  if (!held.empty()) update_live_stream_info();
}

void DataCoordinator::wake_end_wait(bool cancel) {
  {
    std::lock_guard lock(end_wait_mutex_);
    if (cancel) ++end_wait_round_;
  }
  end_wait_.notify_all();
}

bool DataCoordinator::wait_until_all_heard() {
  std::unique_lock lock(end_wait_mutex_);
  // A seek or a stop sets its mark (the seek's pending flag, the closed
  // window gate) before it moves the round on: one before this read shows
  // by its mark, one after by the round.
  const uint64_t round = end_wait_round_;
  const auto cancelled = [&] {
    return end_wait_round_ != round || seek_pending_.load() || window_request_gate().closed();
  };
  if (cancelled()) return false;
  const std::optional<int64_t> at = stream_ends_.AllHeardAt();
  if (!at) return !cancelled();
  // The clock moves at the pace of real time while it plays; one that
  // stands that long while playing hears nothing more.
  constexpr uint64_t kStandstillMs = 3000;
  std::optional<int64_t> last_heard;
  uint64_t moved_at = plat::monotonic_ms();
  for (;;) {
    if (cancelled()) return false;
    const std::optional<int64_t> heard = heard_now();
    if (!heard || *heard >= *at) return true;
    const uint64_t now = plat::monotonic_ms();
    if (heard != last_heard) {
      last_heard = heard;
      moved_at = now;
    }
    if (paused_.load()) {
      end_wait_.wait(lock);  // until resume, a seek or a stop
      moved_at = plat::monotonic_ms();
      continue;
    }
    if (now - moved_at >= kStandstillMs) {
      COORDINATOR_LOG(3, "DataCoordinator::on_command", "the record clock stood at %lld short of the end %lld",
                      static_cast<long long>(*heard), static_cast<long long>(*at));
      return true;
    }
    // The clock reaches the end about then; it is read again to be sure.
    end_wait_.wait_for(lock, std::chrono::milliseconds(std::clamp<int64_t>(*at - *heard, 1, 1000)));
  }
}

std::map<int32_t, ParticipantEntry> DataCoordinator::users() const {
  std::shared_lock lock(users_lock_);
  return users_;
}

int32_t dc_start_play(const PlayCallBacks* callbacks, const char* url, const char* password) {
  return DataCoordinator::instance().start_play(callbacks, url, password);
}
int32_t dc_stop_play() { return DataCoordinator::instance().stop_play(); }
int32_t dc_pause_play() { return DataCoordinator::instance().pause_play(); }
int32_t dc_resume_play() { return DataCoordinator::instance().resume_play(); }
int32_t dc_set_play_position(int32_t seconds) { return DataCoordinator::instance().set_play_position(seconds); }
int32_t dc_set_display_window(int32_t user_id, bool is_data, int32_t aspx, int32_t aspy) {
  return DataCoordinator::instance().set_display_window(user_id, is_data, aspx, aspy);
}
bool dc_set_big_stream_window_mode(const DpWindowKey* key) {
  return DataCoordinator::instance().set_big_stream_window_mode(key);
}
bool dc_set_small_stream_window_mode() { return DataCoordinator::instance().set_small_stream_window_mode(); }
bool dc_set_single_window_mode(const DpWindowKey* key) {
  return DataCoordinator::instance().set_single_window_mode(key);
}
bool dc_start_video_record(const VideoRecordParam* request) {
  return DataCoordinator::instance().start_video_record(request);
}
bool dc_prepare_video_record(const VideoRecordParam* request, const ExportCut& cut) {
  return DataCoordinator::instance().prepare_video_record(request, cut);
}
bool dc_stop_video_record(ExportEnd end) { return DataCoordinator::instance().stop_video_record(end); }
RecordClockReading dc_play_clock() { return DataCoordinator::instance().play_clock(); }

RecordClockReading DataCoordinator::play_clock() const {
  RecordClockReading reading;
  RecordClockTime time{};
  if (media_.GetRecordClockTime == nullptr) return reading;
  reading.running = media_.GetRecordClockTime(&time) == 0;
  reading.master = time.master != 0;
  reading.anchorings = time.anchorings;
  const int64_t start = record_start_ms_.load();
  reading.placed = reading.running && start != kUnknownStart;
  if (reading.placed) reading.play_ms = time.recordMs - start;
  return reading;
}

void DataCoordinator::learn_record_start(uint64_t record_time) {
  const int64_t play = reported_play_ms_.exchange(-1);
  if (play < 0 || record_time == 0 || seek_pending_.load()) return;
  const int64_t start = static_cast<int64_t>(record_time) - play;
  if (start > record_start_ms_.load()) record_start_ms_ = start;
}
std::string dc_export_error() { return DataCoordinator::instance().export_error(); }
ExportState dc_export_state() { return DataCoordinator::instance().export_state(); }
