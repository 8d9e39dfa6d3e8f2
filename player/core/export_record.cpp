// Export of a time range, the coordinator's side: one live stream of the
// media framework records the mixed pictures and sound of what is played
// into an MP4 file; its source lists follow the participants' streams and
// the layout while the range plays. The main window decides when the range
// is over.
#include <cstring>

#include "player/core/data_coordinator.h"
#include "player/player_log.h"

namespace {

constexpr int32_t kExportAudioRate = 16000;
constexpr int32_t kCameraPicture = 0;
constexpr int32_t kDataPicture = 1;

void media_mp4_state_cb(int32_t stream_id, int32_t state) {
  COORDINATOR_LOG(2, "media_mp4_state_cb", "streamid %d state %d", stream_id, state);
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

bool DataCoordinator::start_vedio_record(const VedioRecordParam* request) {
  const char* fn = "DataCoordinator::start_vedio_record";
  if (request == nullptr || std::memchr(request->path, '\0', sizeof request->path) == nullptr ||
      request->path[0] == '\0') {
    COORDINATOR_LOG(3, fn, "export request without a path");
    return false;
  }
  std::lock_guard lock(export_lock_);
  // A second start would leave the first file unfinished and its stream
  // running: end it first.
  if (m_mp4_stream_id.load() != 0) stop_record_locked();
  last_record_ = *request;

  LiveParam live{};
  std::memcpy(live.filepath, request->path, sizeof live.filepath);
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

  const int stream = media_.CreateStream(STREAM_TYPE_LIVE, export_sync_id_.c_str(), &param);
  if (stream <= 0) {
    COORDINATOR_LOG(3, fn, "CreateStream(STREAM_TYPE_LIVE) fail ret %d ", stream);
    return false;
  }
  if (int ret = media_.StartStream(stream); ret != 0) {
    media_.DeleteStream(stream);
    COORDINATOR_LOG(3, fn, "StartStream fail ret %d stream_id %d ", ret, stream);
    return false;
  }
  if (int ret = media_.SetMp4SinkCallback(stream, media_mp4_state_cb); ret != 0) {
    media_.StopStream(stream);
    media_.DeleteStream(stream);
    COORDINATOR_LOG(3, fn, "SetMp4SinkCallback fail ret %d stream_id %d ", ret, stream);
    return false;
  }
  m_mp4_stream_id = stream;
  update_live_stream_info_locked();
  if (int ret = media_.StartMp4Sink(stream, last_record_.path); ret != 0) {
    media_.StopStream(stream);
    media_.DeleteStream(stream);
    COORDINATOR_LOG(3, fn, "StartMp4Sink fail ret %d stream_id %d ", ret, stream);
    m_mp4_stream_id = 0;
    return false;
  }
  COORDINATOR_LOG(2, fn, "StartMp4Sink SUC! m_mp4_stream_id %d path %s", stream, last_record_.path);
  return true;
}

void DataCoordinator::stop_veido_record() {
  std::lock_guard lock(export_lock_);
  stop_record_locked();
}

void DataCoordinator::stop_record_locked() {
  const char* fn = "DataCoordinator::stop_veido_record";
  const int32_t stream = m_mp4_stream_id.load();
  COORDINATOR_LOG(2, fn, "m_mp4_stream_id %d", stream);
  if (stream == 0) return;  // no export runs: nothing to end
  const int ret = media_.StopMp4Sink(stream);
  COORDINATOR_LOG(2, fn, "StopMp4Sink finish ,begin DeleteStream");
  // Every export makes a new live stream; a finished one would go on mixing
  // for nobody.
  media_.StopStream(stream);
  media_.DeleteStream(stream);
  COORDINATOR_LOG(2, fn, " finished ret %d m_mp4_stream_id %d", ret, stream);
  m_mp4_stream_id = 0;
}
