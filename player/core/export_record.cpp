// Export of a time range, the coordinator's side: one live stream of the
// media framework records the mixed pictures and sound of what is played
// into an MP4 file; its source lists follow the participants' streams and
// the layout while the range plays. The main window decides when the range
// is over.
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "player/core/data_coordinator.h"
#include "player/player_log.h"

namespace {

constexpr int32_t kExportAudioRate = 16000;
constexpr int32_t kCameraPicture = 0;
constexpr int32_t kDataPicture = 1;

// What the media framework told of export files, by live stream: the
// callback carries no coordinator, and it comes on a recorder or mixer
// thread or inside StopMp4Sink (under the coordinator's export lock), so it
// only notes what it heard here, under a lock of its own.
struct FileNews {
  int32_t error = 0;  // errno of the first failure; 0 while none was told
  bool open = false;  // the first of the range went into the file
  bool over = false;  // the range was heard to its end
};
std::mutex g_news_lock;
std::map<int32_t, FileNews> g_news;  // stream -> what was told; guarded by g_news_lock

void media_mp4_state_cb(int32_t stream_id, int32_t state) {
  COORDINATOR_LOG(2, "media_mp4_state_cb", "streamid %d state %d", stream_id, state);
  std::lock_guard lock(g_news_lock);
  FileNews& news = g_news[stream_id];
  if (state == kMp4RangeOpen) news.open = true;
  if (state == kMp4RangeOver) news.over = true;
  if (state < 0 && news.error == 0) news.error = -state;  // the first failure is the reason
}

FileNews file_news(int32_t stream) {
  std::lock_guard lock(g_news_lock);
  const auto it = g_news.find(stream);
  return it == g_news.end() ? FileNews{} : it->second;
}

// The errno a stream's file failed with; 0 while none was told.
int32_t file_failure(int32_t stream) { return file_news(stream).error; }

void forget_file_news(int32_t stream) {
  std::lock_guard lock(g_news_lock);
  g_news.erase(stream);
}

bool add_video(ExportSources& lists, const ParticipantEntry::Rect& rect, int32_t stream, int32_t kind) {
  if (lists.video_count == kExportSourcesMax) {
    COORDINATOR_LOG(2, "DataCoordinator::get_stream_infos", "video list full, stream_id %d left out", stream);
    return false;
  }
  lists.video[lists.video_count++] = {rect.x, rect.y, rect.width, rect.height, stream, kind};
  COORDINATOR_LOG(2, "DataCoordinator::get_stream_infos", "stream_id %d width %d height %d xpos %d ypos %d", stream,
                  rect.width, rect.height, rect.x, rect.y);
  return true;
}

}  // namespace

ExportSources DataCoordinator::get_stream_infos() const {
  ExportSources lists;
  {
    std::shared_lock lock(users_lock_);
    for (const auto& [user, entry] : users_) {
      if (entry.video_id != 0) add_video(lists, entry.camera_rect, entry.video_id, kCameraPicture);
      if (entry.audio_id != 0) {
        if (lists.audio_count == kExportSourcesMax) {
          COORDINATOR_LOG(2, "DataCoordinator::get_stream_infos", "audio list full, stream_id %d left out",
                          entry.audio_id);
        } else {
          lists.audio[lists.audio_count++] = {kExportAudioRate, 1, 16, entry.audio_id};
        }
      }
      if (entry.doc_vid != 0) add_video(lists, entry.data_rect, entry.doc_vid, kDataPicture);
    }
  }
  COORDINATOR_LOG(2, "DataCoordinator::get_stream_infos", "vedio_num %d audio_num %d", lists.video_count,
                  lists.audio_count);
  return lists;
}

void DataCoordinator::update_live_stream_info() {
  if (m_mp4_stream_id.load() == 0) return;  // the common case: no export, no lock
  std::lock_guard lock(export_lock_);
  update_live_stream_info_locked();
}

void DataCoordinator::update_live_stream_info_locked() {
  const char* fn = "DataCoordinator::update_live_stream_info";
  const int32_t stream = m_mp4_stream_id.load();
  if (stream == 0) return;
  const ExportSources lists = get_stream_infos();
  // An empty list is not sent: the live stream keeps the last one.
  if (lists.video_count > 0) {
    if (int ret = media_.UpdateLiveStreamVideoInfo(stream, lists.video, lists.video_count); ret != 0) {
      COORDINATOR_LOG(3, fn, "UpdateLiveStreamVideoInfo fail %d,stream_id %d stream_num %d", ret, stream,
                      lists.video_count);
    } else {
      COORDINATOR_LOG(2, fn, "UpdateLiveStreamVideoInfo suc ,stream_id %d stream_num %d", stream, lists.video_count);
    }
  }
  if (lists.audio_count > 0) {
    if (int ret = media_.UpdateLiveStreamAudioInfo(stream, lists.audio, lists.audio_count); ret != 0) {
      COORDINATOR_LOG(3, fn, "UpdateLiveStreamAudioInfo fail %d,stream_id %d stream_num %d", ret, stream,
                      lists.audio_count);
    } else {
      COORDINATOR_LOG(2, fn, "UpdateLiveStreamAudioInfo suc,stream_id %d stream_num %d", stream, lists.audio_count);
    }
  }
}

namespace {

// Why an export's file could not be made or written, and what to do, for
// one system error.
struct FailureWords {
  int error;
  const char* why;
  const char* what_to_do;
};

// Why no file could be made for an export's target.
constexpr FailureWords kCreateFailureWords[] = {
    {EACCES, "没有权限写入", "请导出到您可以写入的文件夹"},
    {EPERM, "没有权限写入", "请导出到您可以写入的文件夹"},
    {EROFS, "目标磁盘是只读的", "请导出到其他磁盘"},
    {ENOENT, "导出文件夹不存在", "请选择一个存在的文件夹"},
    {ENOTDIR, "导出文件夹不存在", "请选择一个存在的文件夹"},
    {ENOSPC, "磁盘空间不足", "请清理磁盘空间或导出到其他磁盘"},
    {EDQUOT, "磁盘配额已用完", "请清理空间或导出到其他文件夹"},
};

std::string create_failure_text(int error, const std::string& target) {
  if (plat::read_only_file(target)) {
    return "目标文件是只读的，不能替换：" + target + "。请换一个文件名，或先去掉该文件的只读属性";
  }
  for (const FailureWords& words : kCreateFailureWords) {
    if (words.error == error) return std::string(words.why) + "，无法创建导出文件：" + target + "。" + words.what_to_do;
  }
  return "无法创建导出文件：" + target + "（错误码 " + std::to_string(error) + "）。请换一个文件夹后重新导出";
}

}  // namespace

bool DataCoordinator::prepare_video_record(const VideoRecordParam* request, const ExportCut& cut) {
  std::lock_guard lock(export_lock_);
  if (cut.end_ms <= cut.start_ms) {
    // A file cut to nothing would wait for a range that never plays.
    COORDINATOR_LOG(3, "DataCoordinator::start_video_record", "empty export range %lld-%lld ms",
                    static_cast<long long>(cut.start_ms), static_cast<long long>(cut.end_ms));
    export_error_ = "导出范围不在录像之内，没有生成文件。请重新选择导出的开始和结束时间";
    return false;
  }
  if (!prepare_record_locked(request)) return false;
  export_cut_ = cut;
  export_cut_given_ = true;
  cut_sent_ = false;
  cut_held_ = false;
  export_playback_ended_ = false;
  {
    // The seek asked for this export (the window asks it just before) is
    // the one on its way now; one taken up, given up or refused before
    // is no concern of this export. The feed may have gone on without it
    // already (two reports of the position left between the seek and
    // this call): the last seek accepted went to the range's start and
    // was lost, so the range would be cut from the position left.
    std::lock_guard seek(seek_mutex_);
    const bool refused = last_ask_refused_ && refused_ms_ == cut.start_ms;
    last_ask_refused_ = false;
    const bool same_seek = seek_count_ != 0 && seek_ms_ == cut.start_ms;
    if (refused) {
      // The feed refused the export's seek. The feed refuses while it
      // carries out a seek, also after that one's buffering notice until
      // its push thread goes on: the same seek still pending, or taken up
      // with no report since, is the export's. Anything else plays on
      // elsewhere: the range holds nothing until the feed takes the seek,
      // asked again at its next notices.
      if (same_seek && seek_pending_.load()) {
        export_seek_ = seek_count_;
      } else if (same_seek && !played_since_take_up_ && lost_seek_ != seek_count_) {
        export_seek_ = 0;
      } else if (playback_over_) {
        // Ended: the feed tells nothing more to ask it at.
        export_seek_ = 0;
        export_seek_lost_ = true;
        COORDINATOR_LOG(3, "DataCoordinator::start_video_record",
                        "the feed refused the export's seek after the end of the playback");
      } else {
        export_seek_ = 0;
        export_seek_wanted_ = true;
        export_seek_to_ = static_cast<int32_t>(cut.start_ms / 1000);
        export_seek_refusals_ = 0;
        COORDINATOR_LOG(2, "DataCoordinator::start_video_record",
                        "the feed refused the export's seek to %d s: asked again at its next notice",
                        export_seek_to_);
      }
    } else if (seek_pending_.load()) {
      export_seek_ = seek_count_;
    } else if (same_seek && lost_seek_ == seek_count_) {
      export_seek_ = seek_count_;
      export_seek_lost_ = true;
      COORDINATOR_LOG(3, "DataCoordinator::start_video_record",
                      "the feed went on without the export's seek before the export began");
    } else {
      export_seek_ = 0;
    }
  }
  // Before the sources are listed: nothing reaches the recorder before it
  // knows what the file may hold.
  send_cut_locked();
  update_live_stream_info_locked();
  return true;
}

void DataCoordinator::send_cut_locked() {
  const char* fn = "DataCoordinator::send_cut";
  const int32_t stream = m_mp4_stream_id.load();
  if (stream == 0 || cut_sent_) return;
  const int64_t start = record_start_ms_.load();
  int64_t from, to, left = kMp4NothingHeard;
  if (start == kUnknownStart || export_seek_wanted_.load() || cut_after_leave_) {
    // Not known before the feed's first frames: the file holds nothing
    // until it is (an export asked at once after the start). Nor while
    // the export's seek is still to be taken (or, taken, the position left
    // is not yet let go): the playback is elsewhere.
    if (cut_held_) return;
    cut_held_ = true;
    from = INT64_MAX - 1;
    to = INT64_MAX;
  } else {
    from = start + export_cut_.start_ms;
    to = start + export_cut_.end_ms;
    if (export_cut_.left_ms != ExportCut::kNothingHeard) left = start + export_cut_.left_ms;
    cut_sent_ = true;
  }
  if (media_.SetMp4SinkRangeAfterMark == nullptr) return;
  if (int ret = media_.SetMp4SinkRangeAfterMark(stream, from, to); ret != 0) {
    COORDINATOR_LOG(3, fn, "SetMp4SinkRangeAfterMark fail %d stream_id %d", ret, stream);
    return;
  }
  COORDINATOR_LOG(2, fn, "stream_id %d holds play time %lld-%lld ms%s (heard before the seek: %lld)", stream,
                  static_cast<long long>(export_cut_.start_ms), static_cast<long long>(export_cut_.end_ms),
                  cut_sent_ ? "" : " (its start on the clock not known yet)", static_cast<long long>(left));
  // A range waits for the new position to begin; the feed took the seek up
  // already: the position playing is it.
  if (position_begun_ && media_.PlayPositionBegins != nullptr) media_.PlayPositionBegins();
}

void DataCoordinator::position_begins() {
  std::lock_guard lock(export_lock_);
  position_begun_ = true;
  if (media_.PlayPositionBegins != nullptr) media_.PlayPositionBegins();
}

void DataCoordinator::ask_export_seek_again() {
  if (!export_seek_wanted_.load()) return;  // the common case: nothing to ask
  // One ask at a time: a second taken while the first is carried out
  // would leave the range opened by the first.
  if (export_seek_asking_.exchange(true)) return;
  int32_t seconds = -1;
  uint64_t ask = 0;
  {
    std::lock_guard lock(export_lock_);
    if (export_seek_wanted_.load()) {
      seconds = export_seek_to_;
      ask = export_ask_;
    }
  }
  // Not under the export lock: the seek lets go of the position left
  // (stream ends, windows) as a seek from the window does. The real feed
  // queues the seek for its task thread and calls back from there, so it
  // may be asked from its notices (it asks its own seeks from its push
  // thread).
  if (seconds >= 0 && !ask_seek(seconds, ask)) {
    std::lock_guard lock(export_lock_);
    if (export_seek_wanted_.load() && export_ask_ == ask && ++export_seek_refusals_ >= kExportSeekRefusalsMax) {
      export_seek_wanted_ = false;
      export_seek_lost_ = true;
      COORDINATOR_LOG(3, "DataCoordinator::on_command", "the feed refused the export's seek to %d s %d times",
                      seconds, export_seek_refusals_);
    }
  }
  export_seek_asking_ = false;
}

void DataCoordinator::export_heard_playback_end() {
  std::lock_guard lock(export_lock_);
  if (export_seek_wanted_.exchange(false)) {
    // The playback ended where it was: the range was never played.
    export_seek_lost_ = true;
    COORDINATOR_LOG(3, "DataCoordinator::on_command", "the playback ended before the feed took the export's seek");
  } else if (!seek_pending_.load()) {
    // The end of the position an export's seek left ends nothing of the
    // export.
    export_playback_ended_ = true;
  }
}

bool DataCoordinator::prepare_record_locked(const VideoRecordParam* request) {
  const char* fn = "DataCoordinator::start_video_record";
  if (request == nullptr || std::memchr(request->path, '\0', sizeof request->path) == nullptr ||
      request->path[0] == '\0') {
    COORDINATOR_LOG(3, fn, "export request without a path");
    export_error_ = "没有指定导出文件";
    return false;
  }
  // A second start would leave the first file unfinished and its stream
  // running: end it first.
  if (m_mp4_stream_id.load() != 0) stop_record_locked(ExportEnd::kFinish);
  last_record_ = *request;
  export_error_.clear();

  // The recorder writes a new file beside the target; the target itself
  // is replaced only by a finished export.
  auto file = std::make_unique<plat::ReplacementFile>();
  plat::Error error;
  if (!file->create(request->path, error)) {
    COORDINATOR_LOG(3, fn, "no file for the export: %s", error.message.c_str());
    export_error_ = create_failure_text(error.code, request->path);
    return false;
  }
  LiveParam live{};
  if (file->path().size() >= sizeof live.filepath) {
    COORDINATOR_LOG(3, fn, "the folder's path is too long for the recorder: %s", file->path().c_str());
    export_error_ = "导出文件夹的路径过长";
    return false;
  }
  std::memcpy(live.filepath, file->path().c_str(), file->path().size() + 1);
  live.width = request->width;
  live.height = request->height;
  live.vBitrate = request->video_bitrate;
  live.samplerate = request->samplerate;
  live.channels = request->channels;
  live.bitspersample = request->bitspersample;
  live.aBitrate = request->audio_bitrate;
  live.isLive = 0;
  live.isRecord = 1;
  StreamParam param{};
  param.param.lvParam.param = &live;

  const auto refuse = [&](const char* what, int ret) {
    export_error_ = std::string("无法开始录制导出画面（") + what + " " + std::to_string(ret) + "）";
    return false;
  };
  const int stream = media_.CreateStream(STREAM_TYPE_LIVE, export_sync_id_.c_str(), &param);
  if (stream <= 0) {
    COORDINATOR_LOG(3, fn, "CreateStream(STREAM_TYPE_LIVE) fail ret %d ", stream);
    return refuse("CreateStream", stream);
  }
  if (int ret = media_.StartStream(stream); ret != 0) {
    media_.DeleteStream(stream);
    COORDINATOR_LOG(3, fn, "StartStream fail ret %d stream_id %d ", ret, stream);
    return refuse("StartStream", ret);
  }
  if (int ret = media_.SetMp4SinkCallback(stream, media_mp4_state_cb); ret != 0) {
    media_.StopStream(stream);
    media_.DeleteStream(stream);
    COORDINATOR_LOG(3, fn, "SetMp4SinkCallback fail ret %d stream_id %d ", ret, stream);
    return refuse("SetMp4SinkCallback", ret);
  }
  forget_file_news(stream);  // told of an earlier stream of that id
  m_mp4_stream_id = stream;
  ++export_ask_;
  export_cut_given_ = false;
  cut_after_leave_ = false;
  export_seek_ = 0;  // a stream started without a cut waits on no seek
  export_seek_lost_ = false;
  export_seek_wanted_ = false;
  export_file_ = std::move(file);
  mp4_sink_on_ = false;
  COORDINATOR_LOG(2, fn, "export stream %d ready for %s (written as %s)", stream, last_record_.path,
                  export_file_->path().c_str());
  return true;
}

bool DataCoordinator::start_video_record(const VideoRecordParam* request) {
  const char* fn = "DataCoordinator::start_video_record";
  std::lock_guard lock(export_lock_);
  // The stream prepared for this request is used; anything else (none, or
  // one already recording) is made anew.
  const bool prepared = request != nullptr && m_mp4_stream_id.load() != 0 && !mp4_sink_on_ &&
                        export_file_ != nullptr && std::memcmp(&last_record_, request, sizeof last_record_) == 0;
  if (!prepared) {
    // Without a cut: the file holds what is composed while it is on.
    if (!prepare_record_locked(request)) return false;
    update_live_stream_info_locked();
  }
  const int32_t stream = m_mp4_stream_id.load();
  if (int ret = media_.StartMp4Sink(stream, export_file_->path().c_str()); ret != 0) {
    media_.StopStream(stream);
    media_.DeleteStream(stream);
    COORDINATOR_LOG(3, fn, "StartMp4Sink fail ret %d stream_id %d ", ret, stream);
    m_mp4_stream_id = 0;
    export_file_.reset();
    export_error_ = "无法开始写入导出文件：" + std::string(last_record_.path) + "。请检查目标文件夹后重新导出";
    return false;
  }
  mp4_sink_on_ = true;
  COORDINATOR_LOG(2, fn, "StartMp4Sink SUC! m_mp4_stream_id %d path %s (written as %s)", stream, last_record_.path,
                  export_file_->path().c_str());
  return true;
}

bool DataCoordinator::stop_video_record(ExportEnd end) {
  std::lock_guard lock(export_lock_);
  return stop_record_locked(end);
}

std::string DataCoordinator::export_error() const {
  std::lock_guard lock(export_lock_);
  return export_error_;
}

namespace {

// A write that failed for want of space left less than one buffer; an
// export whose disk has less left fails at its next writes.
constexpr int64_t kNearlyFull = 256 << 10;

bool disk_full(const std::string& target) {
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
  const int64_t free = plat::free_bytes(folder);
  return free >= 0 && free < kNearlyFull;
}

// For the system errors an export's writes meet.
constexpr FailureWords kWriteFailureWords[] = {
    {ENOSPC, "磁盘空间不足", "请清理磁盘空间或导出到其他磁盘"},
    {EDQUOT, "磁盘配额已用完", "请清理空间或导出到其他文件夹"},
    {EFBIG, "导出文件超过了系统或磁盘允许的最大文件大小", "请缩短导出范围或导出到其他磁盘"},
    {EIO, "写入磁盘时发生读写错误", "请检查磁盘或导出到其他磁盘"},
    {EROFS, "目标磁盘已变为只读", "请检查磁盘或导出到其他磁盘"},
    {ENOMEM, "内存不足", "请关闭其他程序后重新导出"},
    {ENOENT, "正在写入的导出文件被删除", "请重新导出"},
};

// The words for `error`; `ended` says what became of the export.
std::string write_failure_text(int32_t error, const std::string& ended, const std::string& target) {
  for (const FailureWords& words : kWriteFailureWords) {
    if (words.error == error) return std::string(words.why) + "，" + ended + target + "。" + words.what_to_do;
  }
  return "写入文件失败（" + std::generic_category().message(error) + "），" + ended + target;
}

constexpr const char* kStopped = "导出已停止，没有生成文件：";
// The feed went on from the position left instead of taking the export's
// seek up: what would be written is not the range.
constexpr const char* kSeekLost = "播放没能跳到导出范围的开始，没有生成文件。请重新导出";

// Why the recorder could not finish the file: the error it told, else
// what it left behind.
std::string write_failure(int32_t error, const plat::ReplacementFile& file) {
  const std::string& target = file.target();
  if (error != 0) return write_failure_text(error, "文件没有写完：", target);
  if (disk_full(target)) return write_failure_text(ENOSPC, "文件没有写完：", target);
  if (plat::file_size(file.path()) <= 0) return "导出范围内没有可写入的画面，没有生成文件";
  return "写入文件失败，文件没有写完：" + target;
}

}  // namespace

ExportState DataCoordinator::export_state() {
  std::lock_guard lock(export_lock_);
  if (export_file_ == nullptr || !mp4_sink_on_) return ExportState::kWaiting;
  const int32_t stream = m_mp4_stream_id.load();
  if (export_seek_lost_) {
    export_error_ = kSeekLost;
    COORDINATOR_LOG(3, "DataCoordinator::export_state", "the feed went on without the export's seek: %s",
                    export_error_.c_str());
    return ExportState::kFailed;
  }
  send_cut_locked();
  const FileNews news = file_news(stream);
  int32_t error = news.error;
  if (error == 0 && export_file_->lost()) error = ENOENT;
  if (error == 0 && disk_full(export_file_->target())) error = ENOSPC;
  if (error != 0) {
    export_error_ = write_failure_text(error, kStopped, export_file_->target());
    COORDINATOR_LOG(3, "DataCoordinator::export_state", "%s", export_error_.c_str());
    return ExportState::kFailed;
  }
  if (news.over || export_playback_ended_.load()) return ExportState::kDone;
  return news.open ? ExportState::kWriting : ExportState::kWaiting;
}

bool DataCoordinator::stop_record_locked(ExportEnd end) {
  const char* fn = "DataCoordinator::stop_video_record";
  const int32_t stream = m_mp4_stream_id.load();
  COORDINATOR_LOG(2, fn, "m_mp4_stream_id %d", stream);
  if (stream == 0) return true;  // no export runs: nothing to end
  // A stream prepared for a range that never began has no file to end.
  const bool sink_on = std::exchange(mp4_sink_on_, false);
  const int ret = sink_on ? media_.StopMp4Sink(stream) : 0;
  COORDINATOR_LOG(2, fn, "StopMp4Sink finish ,begin DeleteStream");
  // Every export makes a new live stream; a finished one would go on mixing
  // for nobody.
  media_.StopStream(stream);
  media_.DeleteStream(stream);
  COORDINATOR_LOG(2, fn, " finished ret %d m_mp4_stream_id %d", ret, stream);
  m_mp4_stream_id = 0;
  // Still waiting for the export's seek: nothing of the range was written.
  const bool seek_wanted = export_seek_wanted_.exchange(false);
  const int32_t told = file_failure(stream);
  forget_file_news(stream);
  std::unique_ptr<plat::ReplacementFile> file = std::move(export_file_);
  if (file == nullptr) return true;
  if (end == ExportEnd::kAbandon) {
    file->abandon();
    export_error_.clear();
    return true;
  }
  if (seek_wanted) {
    COORDINATOR_LOG(3, fn, "stopped while waiting for the export's seek: no file");
    export_seek_lost_ = true;
  }
  if (export_seek_lost_) {
    // Not the range: no file, finished or not.
    file->abandon();
    export_error_ = kSeekLost;
    COORDINATOR_LOG(3, fn, "the feed went on without the export's seek: no file");
    return false;
  }
  if (!sink_on) {
    file->abandon();
    export_error_ = "导出范围还没有开始播放,没有生成文件";
    COORDINATOR_LOG(3, fn, "the export stream %d was stopped before its range began: no file", stream);
    return false;
  }
  if (ret != 0 || told != 0) {
    export_error_ = write_failure(told, *file);
    COORDINATOR_LOG(3, fn, "the export's file is not whole (%d): %s", ret, export_error_.c_str());
    file->abandon();
    return false;
  }
  plat::Error error;
  if (!file->commit(error)) {
    export_error_ = "无法保存导出文件（" + error.message + "）";
    COORDINATOR_LOG(3, fn, "%s", error.message.c_str());
    return false;
  }
  export_error_.clear();
  return true;
}
