/*
 * Collects frames from registered video and audio source streams and hands them to a session
 * recorder, together with the layout that places them. A layout update detaches the old sources,
 * registers this stream's number with the new ones and resets the tables. The first frame of each
 * source then marks it as present, and the recorder gets a growing partial layout until the full
 * one can go out. Parameters, source lists, tables and pictures have separate locks; where a list
 * and its table are both held, the list is locked first. Frames are dropped until StartStream has
 * succeeded.
 */
#include "avcore/core/live/live_stream.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

#include "avcore/core/framework.h"
#include "avcore/core/media_clock.h"
#include "avcore/core/record_clock.h"
#include "avcore/core/stream_manager.h"
#include "avcore/core/stream_type_code.h"
#include "avcore/tracelog/trace_log.h"

namespace avcore {

namespace {

constexpr int kBadArgument = -10001;
constexpr int kBadSource = -9991;
constexpr int kTimestampBytes = 8;

bool IsVideoSourceCode(int code) {
  return code == VIDEO_SEND || code == VIDEO_RECV || code == VIDEO_SENDMR || code == VIRTUAL_LAYER_SEND ||
         code == VIRTUAL_LAYER_RECV || code == WHITE_BOARD;
}

bool IsAudioSourceCode(int code) {
  return code == AUDIO_SEND || code == AUDIO_RECV || code == SOUND_BLEND_SEND || code == SOUND_BLEND_RECV;
}

// Copies a text field and always terminates it. The length is bounded by both arrays, so a source
// without a terminator is not read past its end and a long one is cut: "abcdef" into 4 bytes gives
// "abc".
template <size_t N>
void CopyText(char (&to)[N], const char* from, size_t fromSize) {
  size_t n = strnlen(from, std::min(fromSize, N - 1));
  std::memcpy(to, from, n);
  to[n] = '\0';
}

// The 8 bytes after the picture or PCM: the frame's millisecond time stamp.
int64_t TrailingTimestamp(const uint8_t* data, int length) {
  // Copied with memcpy because the position depends on the length and need not be aligned for an
  // int64_t. The caller has checked that more than 8 bytes are there.
  int64_t ts = 0;
  std::memcpy(&ts, data + length - kTimestampBytes, sizeof(ts));
  return ts;
}

// Fills what the two tile types have in common. The tile is reset first, so the source size and
// label of an earlier layout do not survive; the 25 frames per second hold until a frame of the
// source tells its own rate.
template <class Tile>
void FillVideoTile(Tile& tile, int width, int height, int xPos, int yPos, int streamID, int keepAspect) {
  tile = Tile{};
  tile.fps = 25;
  tile.width = width;
  tile.height = height;
  tile.xPos = xPos;
  tile.yPos = yPos;
  tile.streamID = streamID;
  tile.keepAspect = keepAspect != 0 ? 1 : 0;
}

}  // namespace

// A recorder that cannot be made is logged and the object lives on without one. That is why the
// other methods test recorder_ for null before they use it.
LiveStream::LiveStream(StreamManager* registry) : registry_(registry) {
  avcore::SessionRecFactory factory = avcore::GetSessionRecFactory();
  if (factory.create) recorder_ = factory.create(nullptr);
  if (recorder_ == nullptr) {
    LogError("[LiveStream] : StreamID[%d] CreateSessionRec Failed!", id_.load());
  } else {
    // Kept from the same factory that made the recorder, so the destructor pairs the two even if
    // another factory is set in the meantime.
    destroyRecorder_ = factory.destroy;
    // The recorder goes before the stream: `this` outlives its calls.
    recorder_->SetFileFailureCallback(&LiveStream::OnFileFailure, this);
    LogMessage("[LiveStream] : StreamID[%d] CreateSessionRec Success!", id_.load());
  }
}

LiveStream::~LiveStream() {
  if (recorder_ != nullptr) {
    if (destroyRecorder_)
      destroyRecorder_(recorder_);
    LogMessage("[LiveStream] : StreamID[%d] SessionRec Release Success!", id_.load());
  }
}

// The started mark is set only after the recorder has started, so a failed start can be repeated.
// Without a recorder the start succeeds, and SwitchOutput is what later refuses to write or push.
int LiveStream::StartStream() {
  if (started_) {
    LogMessage("[LiveStream] : StreamID[%d] StartStream has already Start !", id_.load());
    return 0;
  }
  if (recorder_ != nullptr && recorder_->Start() != 0) {
    LogError("[LiveStream]: StreamID[%d SessionRec Start failed", id_.load());
    return -1;
  }
  started_ = true;
  LogMessage("[LiveStream] : StreamID[%d] StartStream Success !", id_.load());
  return 0;
}

int LiveStream::StopStream() {
  if (!started_) {
    LogMessage("[LiveStream] : StreamID[%d] StopStream has already Stop !", id_.load());
    return 0;
  }
  // Cleared before the recorder stops, so frames that arrive from here on are dropped at the
  // entry. It stays cleared when the recorder's Stop fails, and a second StopStream then answers
  // 0.
  started_ = false;
  if (recorder_ != nullptr && recorder_->Stop() != 0) {
    LogError("[LiveStream]: StreamID[%d] SessionRec Stop failed", id_.load());
    return -1;
  }
  LogMessage("[LiveStream] : StreamID[%d] StopStream Success !", id_.load());
  return 0;
}

int LiveStream::SetIsTranscode(int flag) {
  isTranscode_ = flag;
  return 0;
}

int LiveStream::GetIsTranscode(int* flag) {
  if (flag == nullptr) {
    LogError("[LiveStream] : GetIsTranscode param is NULL");
    return kBadArgument;
  }
  *flag = isTranscode_;
  return 0;
}

// ---------------------------------------------------------------- parameters

void LiveStream::PushRecParam() {
  // Hands over the whole parameter set, not just the changed field. The callers hold param_lock_,
  // so the recorder gets one consistent state and updates arrive in the order in which they were
  // made.
  if (recorder_ != nullptr) recorder_->SetLiveParam(&recParam_);
}

// A copy made under the lock, so the caller never sees a half-written update.
SessionRecParam LiveStream::RecParam() {
  PthreadMutexGuard guard(&param_lock_);
  return recParam_;
}

int LiveStream::SetLiveParam(const LiveParam* param) {
  if (param == nullptr) {
    LogError("[LiveStream]: SetLiveParam param is NULL");
    return kBadArgument;
  }
  PthreadMutexGuard guard(&param_lock_);
  // Kept as the host gave it for GetLiveParam, while recParam_ below gets the recorder's form with
  // flags folded to 0 or 1.
  liveParam_ = *param;
  SessionRecParam& r = recParam_;
  r.width = param->width;
  r.height = param->height;
  r.vBitrate = param->vBitrate;
  r.samplerate = param->samplerate;
  r.channels = param->channels;
  r.bitspersample = param->bitspersample;
  r.aBitrate = param->aBitrate;
  // Frame rate, border and codecs go back to these defaults with each call. SetLiveFps,
  // SetLiveFrameParam and SetLiveCodecParam therefore have to follow SetLiveParam; values set
  // before it are overwritten.
  r.fps = 25;
  r.borderWidth = 0;
  r.borderColor = 0;
  r.audioCodec = 4;
  r.videoCodec = 0;
  r.videoCodecType = 2;
  std::memset(r.filepath, 0, sizeof(r.filepath));
  CopyText(r.filepath, param->filepath, sizeof(param->filepath));
  CopyText(r.url[0], param->url, sizeof(param->url));
  CopyText(r.url[1], param->url2, sizeof(param->url2));
  r.isRecord = param->isRecord != 0 ? 1 : 0;
  r.isLive = param->isLive != 0 ? 1 : 0;
  PushRecParam();
  LogMessage("[LiveStream]: SetLiveParam Success!");
  return 0;
}

int LiveStream::GetLiveParam(LiveParam* param) {
  if (param == nullptr) {
    LogError("[LiveStream]: GetLiveParam param is NULL");
    return kBadArgument;
  }
  PthreadMutexGuard guard(&param_lock_);
  *param = liveParam_;
  return 0;
}

int LiveStream::SetLiveFrameParam(int borderColour, int borderWidth) {
  PthreadMutexGuard guard(&param_lock_);
  recParam_.borderWidth = borderWidth;
  recParam_.borderColor = static_cast<uint32_t>(borderColour);
  PushRecParam();
  LogMessage("[LiveStream]: SetLiveFrameFrame success");
  return 0;
}

int LiveStream::SetLiveCodecParam(int videoCodecId, int videoCodecType, int audioCodecId) {
  // Numbers out of range are replaced, not refused: video values outside 1 to 3 become 0 and an
  // audio codec outside 0 to 3 becomes 4. The call (5, 3, 7) thus stores 0, 3 and 4.
  auto oneToThree = [](int v) { return v >= 1 && v <= 3 ? v : 0; };
  PthreadMutexGuard guard(&param_lock_);
  recParam_.videoCodec = oneToThree(videoCodecId);
  recParam_.videoCodecType = oneToThree(videoCodecType);
  recParam_.audioCodec = audioCodecId >= 0 && audioCodecId <= 3 ? audioCodecId : 4;
  PushRecParam();
  LogMessage("[LiveStream]: SetLiveCodecParam success");
  return 0;
}

int LiveStream::SetLiveFps(int fps) {
  if (fps < 1) {
    LogError("[LiveStream]: SetLiveFps failed, param is invalid %d", fps);
    return -1;
  }
  PthreadMutexGuard guard(&param_lock_);
  recParam_.fps = fps;
  PushRecParam();
  LogMessage("[LiveStream]: SetLiveFps success");
  return 0;
}

// ------------------------------------------------------------ source lists

std::vector<int> LiveStream::TakeSources(bool video) {
  // Removes the numbers of the wanted kind from the list and returns them; numbers whose code does
  // not fit stay behind. The lock ends with this method, so the caller can pass the result to
  // DetachFrom without holding it.
  PthreadRWLock& lock = video ? video_sources_lock_ : audio_sources_lock_;
  std::vector<int>& list = video ? videoSources_ : audioSources_;
  PthreadWriteGuard guard(&lock);
  std::vector<int> taken, kept;
  for (int id : list) {
    const int code = StreamCodeOfId(id);
    const bool inRange = video ? IsVideoSourceCode(code) : IsAudioSourceCode(code);
    (inRange ? taken : kept).push_back(id);
  }
  list.swap(kept);
  return taken;
}

// Works from its arguments alone and touches no member of the stream. A source that no longer
// exists gives null from the registry and is passed over.
void LiveStream::DetachFrom(StreamManager* registry, int liveID, const std::vector<int>& ids) {
  for (int id : ids) {
    int lockedCode = 0;
    if (IIStream* source = registry->LockStream(id, &lockedCode)) source->UnRegisterLiveStreamID(liveID);
    registry->UnlockStream(id);
  }
}

int LiveStream::DetachSources(Kind kind, const char* name, const char* typeError) {
  PthreadRWLock& lock = kind == Kind::kVideo ? video_sources_lock_ : audio_sources_lock_;
  std::vector<int>& list = kind == Kind::kVideo ? videoSources_ : audioSources_;
  PthreadWriteGuard guard(&lock);
  std::vector<int> ids;
  // Swapping empties the list at once, so a second call finds nothing to detach, even after this
  // one has reported a source of the wrong kind.
  ids.swap(list);
  int ret = 0;
  for (int id : ids) {
    int code = StreamCodeOfId(id);
    bool inRange = kind == Kind::kVideo ? IsVideoSourceCode(code) : IsAudioSourceCode(code);
    if (!inRange) {
      // Keep detaching the others: a source left attached would go on
      // handing frames to this stream.
      LogError(typeError, id);
      ret = kBadSource;
      continue;
    }
    int lockedCode = 0;
    if (IIStream* source = registry_->LockStream(id, &lockedCode)) source->UnRegisterLiveStreamID(id_);
    registry_->UnlockStream(id);
  }
  (void)name;
  return ret;
}

// Registers this stream with the sources in order and returns how many took it. The first number
// of the wrong kind or the first refusal ends the loop with *error set; sources registered before
// it stay registered and are counted.
int LiveStream::RegisterSources(const std::vector<int>& ids, Kind kind, const char* typeError, int* error) {
  *error = 0;
  int accepted = 0;
  for (int id : ids) {
    int code = StreamCodeOfId(id);
    bool inRange = kind == Kind::kVideo ? IsVideoSourceCode(code) : IsAudioSourceCode(code);
    if (!inRange) {
      LogError(typeError, id);
      *error = kBadSource;
      return accepted;
    }
    int lockedCode = 0;
    IIStream* source = registry_->LockStream(id, &lockedCode);
    // A number without a stream is no error: ret stays 0 and the loop goes on, but the source is
    // not counted. Three numbers of which the second has no stream give 2.
    int ret = source != nullptr ? source->RegisterLiveStreamID(id_) : 0;
    bool registered = source != nullptr && ret == 0;
    registry_->UnlockStream(id);
    if (ret != 0) {
      LogError("[LiveStream] : tmp->RegisterLiveStreamID failed, ret[%d]", ret);
      *error = ret;
      return accepted;
    }
    if (registered) ++accepted;
  }
  return accepted;
}

// Detaches both kinds and sets their source counts to 0. The results are not passed on, so the
// answer is 0 also when a number of the wrong kind was logged. Each list lock is released inside
// DetachSources before the table lock is taken.
int LiveStream::UnRegisterLiveStreamID() {
  DetachSources(Kind::kVideo, "UnRegisterLiveStreamID", "[LiveStream] : UnRegisterLiveStreamID  Video stream type is error %d");
  {
    PthreadWriteGuard guard(&video_table_lock_);
    videoSourceCount_ = 0;
  }
  DetachSources(Kind::kAudio, "UnRegisterLiveStreamID", "[LiveStream] : UnRegisterLiveStreamID  Audio stream type is error %d");
  {
    PthreadWriteGuard guard(&audio_table_lock_);
    audioSourceCount_ = 0;
  }
  LogMessage("[LiveStream] : streamID[%d] UnRegisterLiveStreamID Success.", id_.load());
  return 0;
}

// ------------------------------------------------------------------ layouts

template <class Entry>
int LiveStream::UpdateVideo(const Entry* info, int streamnum, Form form, const char* name) {
  // Serves both layout forms; the entry type decides which tables are filled. Arguments are
  // checked before anything is detached, so a refused call leaves the old layout running. A count
  // of 0 is valid and clears the picture, but info must be non-null even then.
  if (info == nullptr || streamnum < 0 || streamnum > kLiveMaxStreams) {
    LogError("[LiveStream] : %s param is NULL or streamnum[%d] invalid", name, streamnum);
    return kBadArgument;
  }
  std::string detachError = std::string("[LiveStream] : ") + name + " stream type is error %d";
  int ret = DetachSources(Kind::kVideo, name, detachError.c_str());
  if (ret != 0) return ret;

  // With no sources left there will be no frame to trigger a layout, so the empty one goes to the
  // recorder right here.
  if (streamnum == 0) {
    PthreadWriteGuard guard(&video_table_lock_);
    if (recorder_ != nullptr) {
      StreamInfoSet empty{0, nullptr};
      if (form == Form::kFirst)
        recorder_->UpdateLiveStreamVideoInfo(&empty);
      else
        recorder_->UpdateLiveStreamVideoInfo2(&empty);
    }
    LogMessage("[LiveStream] : streamID[%d] %s Success, streamnum[%d] ", id_.load(), name, streamnum);
    return 0;
  }

  std::vector<int> ids;
  for (int k = 0; k < streamnum; ++k) ids.push_back(info[k].streamID);
  int error = 0;
  {
    PthreadWriteGuard guard(&video_sources_lock_);
    // The whole list is stored, with numbers that RegisterSources may not accept, so the next
    // detach covers whichever of them did register.
    videoSources_ = ids;
    // Registration runs outside the table lock: a source may hold its own
    // forwarding lock while it hands a frame to this stream.
    int accepted = RegisterSources(ids, Kind::kVideo, "[LiveStream] : UpdateLiveStreamVideoInfo type is error type %d.", &error);
    PthreadWriteGuard tables(&video_table_lock_);
    // Two counts are kept: videoEntries_ is the number of tiles in the full layout,
    // videoSourceCount_ the number of sources whose first frame is awaited. They differ when a
    // source did not register.
    videoEntries_ = streamnum;
    videoSourceCount_ = accepted;
    videoReceived_ = 0;
    videoPending_ = 0;
    // Each source has to deliver once under the new layout before its tile goes out, because its
    // picture size is known only from a frame.
    std::fill(std::begin(videoSeen_), std::end(videoSeen_), false);
    if constexpr (std::is_same_v<Entry, LiveStreamVideoInfo>) {
      std::fill(std::begin(videoInfo_), std::end(videoInfo_), LiveStreamVideoInfo{});
      std::copy(info, info + streamnum, videoInfo_);
      for (int k = 0; k < streamnum; ++k)
        FillVideoTile(tiles_[k], info[k].width, info[k].height, info[k].xPos, info[k].yPos, info[k].streamID,
                      info[k].keepAspect);
    } else {
      std::fill(std::begin(videoInfo2_), std::end(videoInfo2_), LiveStreamVideoInfo2{});
      std::copy(info, info + streamnum, videoInfo2_);
      for (int k = 0; k < streamnum; ++k) {
        VideoStreamInfo2& tile = tiles2_[k];
        FillVideoTile(tile, info[k].width, info[k].height, info[k].xPos, info[k].yPos, info[k].streamID,
                      info[k].keepAspect);
        tile.zOrder = info[k].zOrder;
        tile.mixValue = info[k].mixValue;
        CopyText(tile.label, info[k].label, sizeof(info[k].label));
      }
      // While this is set, VideoLayoutStep and SendVideoLayout work on the tables of the second
      // form.
      secondForm_ = true;
    }
  }
  // Reported only after the tables are filled: the new layout is in force with the sources
  // accepted so far even when the call returns an error.
  if (error != 0) return error;
  LogMessage("[LiveStream] : streamID[%d] %s Success! ", id_.load(), name);
  return 0;
}

int LiveStream::UpdateLiveStreamVideoInfo(const LiveStreamVideoInfo* info, int streamnum) {
  return UpdateVideo(info, streamnum, Form::kFirst, "UpdateLiveStreamVideoInfo");
}

int LiveStream::UpdateLiveStreamVideoInfo2(const LiveStreamVideoInfo2* info, int streamnum) {
  return UpdateVideo(info, streamnum, Form::kSecond, "UpdateLiveStreamVideoInfo2");
}

int LiveStream::UpdateLiveStreamAudioInfo(const LiveStreamAudioInfo* info, int streamnum) {
  if (info == nullptr || streamnum < 0 || streamnum > kLiveMaxStreams) {
    LogError("[LiveStream] : UpdateLiveStreamAudioInfo param is NULL or streamnum[%d] invalid", streamnum);
    return kBadArgument;
  }
  int ret = DetachSources(Kind::kAudio, "UpdateLiveStreamAudioInfo", "[LiveStream] : UpdateLiveStreamAudioInfo type is error %d");
  if (ret != 0) return ret;
  if (streamnum == 0) {
    LogMessage("[LiveStream] : streamID[%d] UpdateLiveStreamAudioInfo Success, streamnum[%d] ", id_.load(), streamnum);
    return 0;
  }
  // Read in a block of its own so that param_lock_ is not held together with the audio locks. The
  // tiles keep these values, so a later SetLiveParam reaches them only through another audio
  // layout.
  int samplerate = 0, channels = 0;
  {
    PthreadMutexGuard guard(&param_lock_);
    samplerate = liveParam_.samplerate;
    channels = liveParam_.channels;
  }
  std::vector<int> ids;
  for (int k = 0; k < streamnum; ++k) ids.push_back(info[k].streamID);
  int error = 0;
  {
    PthreadWriteGuard guard(&audio_sources_lock_);
    audioSources_ = ids;
    int accepted = RegisterSources(ids, Kind::kAudio, "[LiveStream] : UpdateLiveStreamAudioInfo type is error %d", &error);
    PthreadWriteGuard tables(&audio_table_lock_);
    // Sources that delivered under the list before stay in the mix at once:
    // a layout change lists them anew, and waiting for each one's next
    // block left the mixer with only the first to send again (a speaker
    // missing from the file for most of a second).
    std::vector<int> delivered;
    // A received count above the source count is the mark for "all have delivered", set when the
    // full layout went out. This has to be worked out before the tables below are overwritten.
    const bool allSent = audioReceived_ > audioSourceCount_;
    for (int k = 0; k < audioSourceCount_ && k < kLiveMaxStreams; ++k) {
      if (allSent || audioSeen_[k]) delivered.push_back(audioTiles_[k].streamID);
    }
    std::fill(std::begin(audioInfo_), std::end(audioInfo_), LiveStreamAudioInfo{});
    std::copy(info, info + streamnum, audioInfo_);
    audioEntries_ = streamnum;
    audioSourceCount_ = accepted;
    audioReceived_ = 0;
    audioPending_ = 0;
    std::fill(std::begin(audioSeen_), std::end(audioSeen_), false);
    for (int k = 0; k < streamnum; ++k) audioTiles_[k] = AudioStreamInfo{samplerate, channels, 16, info[k].streamID};
    // Carries over the sources that are in both lists, as if their first block had already come.
    // If 2 of 3 new sources were heard before, the received count starts at 2 and the recorder
    // gets those two tiles now; the first block of the third completes the layout in
    // AudioLayoutStep.
    for (int k = 0; k < audioSourceCount_ && k < kLiveMaxStreams; ++k) {
      if (std::find(delivered.begin(), delivered.end(), audioTiles_[k].streamID) == delivered.end()) continue;
      audioSeen_[k] = true;
      ++audioReceived_;
      pendingAudio_[audioPending_++] = audioTiles_[k];
    }
    if (audioPending_ > 0 && recorder_ != nullptr) {
      const bool all = audioReceived_ == audioSourceCount_;
      // One step past the count marks the full layout as sent, so AudioLayoutStep does not send it
      // again.
      if (all) ++audioReceived_;
      StreamInfoSet set{all ? audioEntries_ : audioPending_, all ? audioTiles_ : pendingAudio_};
      recorder_->UpdateLiveStreamAudioInfo(&set);
    }
  }
  if (error != 0) return error;
  LogMessage("[LiveStream] : streamID[%d] UpdateLiveStreamAudioInfo Success! ", id_.load());
  return 0;
}

int LiveStream::GetLiveStreamVideoInfo(LiveStreamVideoInfo* out, int maxnum, int* streamnum) {
  if (out == nullptr || streamnum == nullptr || maxnum <= 0) {
    LogError("[LiveStream] : GetLiveStreamVideoInfo param is NULL or maxnum[%d] invalid", maxnum);
    return kBadArgument;
  }
  PthreadWriteGuard guard(&video_table_lock_);
  // The smaller number wins, so the copy stays inside both tables: with room for 4 and 9 entries
  // stored, the first 4 are copied.
  std::copy(videoInfo_, videoInfo_ + std::min(maxnum, videoEntries_), out);
  *streamnum = videoSourceCount_;
  return 0;
}

int LiveStream::GetLiveStreamAudioInfo(LiveStreamAudioInfo* out, int maxnum, int* streamnum) {
  if (out == nullptr || streamnum == nullptr || maxnum <= 0) {
    LogError("[LiveStream] : GetLiveStreamAudioInfo param is NULL or maxnum[%d] invalid", maxnum);
    return kBadArgument;
  }
  PthreadWriteGuard guard(&audio_table_lock_);
  // The copy is bounded as in GetLiveStreamVideoInfo.
  std::copy(audioInfo_, audioInfo_ + std::min(maxnum, audioEntries_), out);
  *streamnum = audioSourceCount_;
  return 0;
}

// ----------------------------------------------------------------- pictures

template <class Entry, class Tile, class Picture, class Fill>
int LiveStream::UpdatePictures(const char* name, const Entry* info, int streamnum, std::vector<Tile>& tiles,
                               std::vector<Picture>& pictures, Fill&& fill,
                               int (ISessionRec::*send)(const StreamInfoSet*)) {
  // Common part of the three picture updates: fill sets the fields in which they differ, and send
  // names the recorder method that takes the result. A count of 0 passes and sends an empty set,
  // which replaces the earlier pictures.
  if (info == nullptr || streamnum < 0 || streamnum > kLiveMaxStreams) {
    LogError("[LiveStream] : %s param is NULL or streamnum[%d] invalid", name, streamnum);
    return kBadArgument;
  }
  PthreadMutexGuard guard(&picture_lock_);
  // Each picture owns its tile; the previous update's tiles go now.
  tiles.assign(static_cast<size_t>(streamnum), Tile{});
  // Both vectors get their full size before the loop and do not grow in it. The pointers to tiles
  // stored below would dangle if a vector moved its elements.
  pictures.assign(static_cast<size_t>(streamnum), Picture{});
  for (int k = 0; k < streamnum; ++k) {
    Tile& tile = tiles[k];
    FillVideoTile(tile, info[k].width, info[k].height, info[k].xPos, info[k].yPos, 0, 0);
    // No frame arrives through this path to tell a source size, so each picture gets the same
    // fixed one.
    tile.srcWidth = 640, tile.srcHeight = 360;
    fill(info[k], tile, pictures[k]);
    // The tile lives in a member vector, so the pointer stays good after this call, until the next
    // update of the same form replaces the tiles.
    pictures[k].info = &tile;
  }
  StreamInfoSet set{streamnum, pictures.data()};
  if (recorder_ != nullptr && (recorder_->*send)(&set) != 0) {
    LogError("[LiveStream]: %s failed", name);
    return -1;
  }
  LogMessage("[LiveStream] : streamID[%d] %s Success, streamnum[%d]! ", id_.load(), name, streamnum);
  return 0;
}

int LiveStream::UpdateLiveStreamPictureInfo(const LiveStreamVideoInfo* info, int streamnum) {
  // The tile names the stream here and no path is set; UpdateLiveStreamPictureInfoEX does the
  // reverse and leaves the stream number at 0.
  return UpdatePictures(
      "UpdateLiveStreamPictureInfo", info, streamnum, pictureTiles_, pictures_,
      [](const LiveStreamVideoInfo& e, VideoStreamInfo& tile, PictureStreamInfo&) { tile.streamID = e.streamID; },
      &ISessionRec::UpdateLiveStreamPictureInfo);
}

int LiveStream::UpdateLiveStreamPictureInfoEX(const LiveStreamPictureInfoEX* info, int streamnum) {
  return UpdatePictures(
      "UpdateLiveStreamPictureInfo", info, streamnum, pictureTiles_, pictures_,
      [](const LiveStreamPictureInfoEX& e, VideoStreamInfo&, PictureStreamInfo& picture) {
        CopyText(picture.path, e.path, sizeof(e.path));
      },
      &ISessionRec::UpdateLiveStreamPictureInfo);
}

int LiveStream::UpdateLiveStreamPictureInfo2(const LiveStreamVideoInfo2* info, int streamnum) {
  // The second form uses vectors of its own, so it does not disturb tiles that the first form has
  // handed out.
  return UpdatePictures(
      "UpdateLiveStreamPictureInfo2", info, streamnum, pictureTiles2_, pictures2_,
      [](const LiveStreamVideoInfo2& e, VideoStreamInfo2& tile, PictureStreamInfo2& picture) {
        tile.zOrder = e.zOrder;
        tile.mixValue = e.mixValue;
        CopyText(tile.label, e.label, sizeof(e.label));
        CopyText(picture.path, e.path, sizeof(e.path));
      },
      &ISessionRec::UpdateLiveStreamPictureInfo2);
}

// ------------------------------------------------------------ MP4 and live

int LiveStream::SwitchOutput(const char* name, std::atomic<bool>& on, bool wantOn, const std::function<int()>& call,
                             const char* failure) {
  // Common guard of the four start and stop calls. The stream must be started and the output must
  // not yet be in the wanted state; unlike StartStream, a repeated start or stop is answered with
  // -1.
  int id = id_;
  if (!started_) {
    LogError("[LiveStream] : streamID[%d] %s LiveStream has not Start", id, name);
    return -1;
  }
  if (on == wantOn) {
    LogError("[LiveStream] : streamID[%d] %s has already %s", id, name, wantOn ? "Start" : "Stop");
    return -1;
  }
  // Without a recorder nothing would be written or pushed: say so rather
  // than answer success for a file that never appears.
  if (recorder_ == nullptr) {
    LogError("[LiveStream] : streamID[%d] %s no session recorder", id, name);
    return -1;
  }
  int ret = call();
  if (ret != 0) {
    LogError(failure, id, ret);
    return ret;
  }
  // Changed only after the recorder agreed, so a failed call leaves the old state and may be tried
  // again.
  on = wantOn;
  LogMessage("[LiveStream] : streamID[%d] %s Success.", id, name);
  return 0;
}

int LiveStream::StartMp4Sink(const char* path) {
  // The path goes to the recorder unchecked by this method; a bad one shows as the recorder's own
  // result, which is returned.
  return SwitchOutput("StartMp4Sink", mp4On_, true, [&] { return recorder_->FileRecordEnable(path); },
                      "[LiveStream] : streamID[%d] FileRecordEnable  Failed, ret[%d]");
}

int LiveStream::StopMp4Sink() {
  return SwitchOutput("StopMp4Sink", mp4On_, false, [&] { return recorder_->FileRecordDisable(); },
                      "[LiveStream] : streamID[%d] FileRecordDisable  Failed, ret[%d]");
}

int LiveStream::StartLiveRecord(const char* url) {
  // Held over the whole switch so that the check of liveOn_, the recorder's call and the change of
  // liveOn_ are one step against StopLiveRecord on another thread.
  PthreadWriteGuard guard(&live_push_lock_);
  return SwitchOutput("StartLiveRecord", liveOn_, true, [&] { return recorder_->LiveEnable(url); },
                      "[LiveStream] : streamID[%d] LiveEnable Failed.");
}

int LiveStream::StopLiveRecord() {
  PthreadWriteGuard guard(&live_push_lock_);
  return SwitchOutput("StopLiveRecord", liveOn_, false, [&] { return recorder_->LiveDisable(); },
                      "[LiveStream] : streamID[%d] LiveDisable Failed.");
}

int LiveStream::SetMp4SinkCallback(void* callback) {
  // Null is refused, so a callback can be replaced but not removed.
  if (callback == nullptr) return kBadArgument;
  mp4Callback_ = callback;
  LogMessage("[LiveStream] : streamID[%d] SetMp4SinkCallback[%p] Success.", id_.load(), callback);
  return 0;
}

// Called by the recorder with this stream as context, and turns the recorder's codes into those of
// the host's callback. The two range events have values of their own; other codes are negated, so
// an error of 5 arrives as -5.
void LiveStream::OnFileFailure(void* context, int32_t error) {
  auto* self = static_cast<LiveStream*>(context);
  int32_t state;
  if (error == ISessionRec::kFileRangeOver) {
    LogMessage("[LiveStream] : streamID[%d] the MP4 file's range is recorded", self->id_.load());
    state = kMp4RangeOver;
  } else if (error == ISessionRec::kFileRangeOpen) {
    LogMessage("[LiveStream] : streamID[%d] the MP4 file's range begins", self->id_.load());
    state = kMp4RangeOpen;
  } else {
    LogError("[LiveStream] : streamID[%d] the MP4 file failed, error[%d]", self->id_.load(), error);
    state = -error;
  }
  // Loaded once, so the pointer that is tested is also the one that is called.
  if (void* callback = self->mp4Callback_.load()) reinterpret_cast<Mp4SinkCallback>(callback)(self->id_.load(), state);
}

int LiveStream::SetMp4SinkRange(int64_t fromMs, int64_t toMs, int64_t leftMs) {
  if (recorder_ == nullptr) {
    LogError("[LiveStream] : streamID[%d] SetMp4SinkRange without a session recorder", id_.load());
    return -1;
  }
  // The host's marker for "nothing heard" is turned into the recorder's own marker; other times
  // pass unchanged.
  const int64_t left = leftMs == kMp4NothingHeard ? ISessionRec::kNoRecordTime : leftMs;
  const int ret = recorder_->SetFileRange(fromMs, toMs, left);
  if (ret != 0) LogError("[LiveStream] : streamID[%d] SetFileRange Failed, ret[%d]", id_.load(), ret);
  return ret;
}

int LiveStream::SetMp4SinkRangeAfterMark(int64_t fromMs, int64_t toMs) {
  if (recorder_ == nullptr) {
    LogError("[LiveStream] : streamID[%d] SetMp4SinkRangeAfterMark without a session recorder", id_.load());
    return -1;
  }
  // Takes no left time, unlike SetMp4SinkRange; the recorder's result is returned as it is.
  const int ret = recorder_->SetFileRangeAfterMark(fromMs, toMs);
  if (ret != 0) LogError("[LiveStream] : streamID[%d] SetFileRangeAfterMark Failed, ret[%d]", id_.load(), ret);
  return ret;
}

void LiveStream::PositionBegins() {
  // A stream that is not started takes no frames, so its recorder is not told of a new position
  // either.
  if (recorder_ == nullptr || !started_) return;
  recorder_->PositionBegins();
}

// ------------------------------------------------------------------- frames

void LiveStream::SendVideoLayout(LayoutSend what) {
  if (recorder_ == nullptr) return;
  // A pending send passes the compact array of tiles already seen, with its own count. The other
  // two pass the whole table with videoEntries_ tiles. The caller holds video_table_lock_, so the
  // arrays do not change during the call.
  bool full = what != LayoutSend::kPending;
  if (secondForm_) {
    StreamInfoSet set{full ? videoEntries_ : videoPending_, full ? tiles2_ : pendingTiles2_};
    recorder_->UpdateLiveStreamVideoInfo2(&set);
  } else {
    StreamInfoSet set{full ? videoEntries_ : videoPending_, full ? tiles_ : pendingTiles_};
    recorder_->UpdateLiveStreamVideoInfo(&set);
  }
  const char* form = secondForm_ ? "2" : "";
  int id = id_;
  switch (what) {
    case LayoutSend::kPending:
      LogMessage("[LiveStream] : streamID[%d] Temp_mUpdataVs m_pupdata->UpdateVideoStreamInfo%s Success, streamNum[%d]",
                 id, form, videoPending_);
      break;
    case LayoutSend::kFull:
      LogMessage("[LiveStream] : streamID[%d] OnMediaFrame m_pupdata->UpdateVideoStreamInfo%s Success.", id, form);
      break;
    case LayoutSend::kResized:
      LogMessage(
          "[LiveStream] : Width or Height has changed ,streamID[%d] OnMediaFrame m_pupdata->UpdateVideoStreamInfo%s "
          "Success.",
          id, form);
      break;
  }
}

void LiveStream::VideoLayoutStep(const LiveSourceInfo& info) {
  // Decides on each video frame whether the recorder needs a new layout. With 3 sources, the first
  // frame of one source sends 1 tile, that of the next sends 2, and that of the last sends the
  // full table and moves the received count to 4. After that only a changed picture size sends
  // again. The write lock is needed because counters and tiles change here.
  PthreadWriteGuard guard(&video_table_lock_);
  auto tileAt = [&](int k) -> auto& { return secondForm_ ? tiles2_[k].streamID : tiles_[k].streamID; };
  auto setSource = [&](int k, int fps, int w, int h) {
    if (secondForm_) {
      tiles2_[k].fps = fps, tiles2_[k].srcWidth = w, tiles2_[k].srcHeight = h;
    } else {
      tiles_[k].fps = fps, tiles_[k].srcWidth = w, tiles_[k].srcHeight = h;
    }
  };
  if (videoReceived_ < videoSourceCount_) {
    for (int k = 0; k < videoSourceCount_ && k < kLiveMaxStreams; ++k) {
      // Skipping places already seen lets a number that is listed twice fill one place with each
      // frame, because the loop ends after the first match.
      if (tileAt(k) != info.streamID || videoSeen_[k]) continue;
      videoSeen_[k] = true;
      // Done before the tile is copied to the pending array, so the recorder gets the real source
      // size with it.
      setSource(k, info.fps, info.width, info.height);
      ++videoReceived_;
      if (secondForm_)
        pendingTiles2_[videoPending_++] = tiles2_[k];
      else
        pendingTiles_[videoPending_++] = tiles_[k];
      // The last source sends nothing here, since the full layout follows just below.
      if (videoReceived_ < videoSourceCount_)
        SendVideoLayout(LayoutSend::kPending);
      break;
    }
  }
  if (videoReceived_ == videoSourceCount_) {
    // Going one past the count makes this branch run once per layout; from now on the check for
    // changed sizes is reached instead.
    ++videoReceived_;
    SendVideoLayout(LayoutSend::kFull);
    return;
  }
  // Sizes are compared only once the full layout is out. A source that changed size before that is
  // caught here by its next frame.
  if (videoReceived_ > videoSourceCount_) {
    bool changed = false;
    for (int k = 0; k < videoEntries_; ++k) {
      // The loop does not stop at the first match: several tiles may show the same stream, and
      // they are all updated before one common send.
      if (!videoSeen_[k] || tileAt(k) != info.streamID) continue;
      int& w = secondForm_ ? tiles2_[k].srcWidth : tiles_[k].srcWidth;
      int& h = secondForm_ ? tiles2_[k].srcHeight : tiles_[k].srcHeight;
      if (w == info.width && h == info.height) continue;
      LogMessage(
          "[LiveStream] : Width or Height has changed, StreamID[%d], after_width[%d], after_height[%d], "
          "before_width[%d], before_height[%d]",
          info.streamID, info.width, info.height, w, h);
      w = info.width;
      h = info.height;
      changed = true;
    }
    if (changed) SendVideoLayout(LayoutSend::kResized);
  }
}

void LiveStream::AudioLayoutStep(const LiveSourceInfo& info) {
  // Counts sources as VideoLayoutStep does, but has no branch for changes, since rate and channels
  // come from the live parameters and not from the frame. UpdateLiveStreamAudioInfo may already
  // have counted some sources, and their blocks then pass without effect.
  PthreadWriteGuard guard(&audio_table_lock_);
  if (audioReceived_ < audioSourceCount_) {
    for (int k = 0; k < audioSourceCount_ && k < kLiveMaxStreams; ++k) {
      if (audioTiles_[k].streamID != info.streamID || audioSeen_[k]) continue;
      audioSeen_[k] = true;
      ++audioReceived_;
      pendingAudio_[audioPending_++] = audioTiles_[k];
      // The counters move on without a recorder too; only the send is left out.
      if (audioReceived_ < audioSourceCount_ && recorder_ != nullptr) {
        StreamInfoSet set{audioPending_, pendingAudio_};
        recorder_->UpdateLiveStreamAudioInfo(&set);
        LogMessage("[LiveStream] : streamID[%d] Temp_mUpdataAs m_pupdata->UpdateAudioStreamInfo Success, streamNum[%d]",
                   id_.load(), audioPending_);
      }
      break;
    }
  }
  if (audioReceived_ == audioSourceCount_) {
    ++audioReceived_;
    if (recorder_ != nullptr) {
      StreamInfoSet set{audioEntries_, audioTiles_};
      recorder_->UpdateLiveStreamAudioInfo(&set);
      LogMessage("[LiveStream] : streamID[%d] OnMediaFrame m_pupdata->UpdateAudioStreamInfo Success.", id_.load());
    }
  }
}

void LiveStream::ForwardFrame(const LiveSourceInfo& info, int source, int mediaType, const uint8_t* data, int length,
                              const int64_t* timestamp, int rotation) {
  // Chooses the frame's time by where the frame comes from: the explicit argument first, then a
  // clock for source 10, then the 8 bytes at the end of the data for sources 0 and 4.
  if (recorder_ == nullptr) return;
  if (mediaType == 0) {
    BlendFrame frame{};
    frame.fps = info.fps;
    frame.width = info.width;
    frame.height = info.height;
    frame.streamID = info.streamID;
    frame.data = data;
    if (timestamp != nullptr) {  // PushLiveVideoFrame
      // The time came as an argument, so the data holds only the picture and its full length
      // counts.
      frame.length = length;
      frame.timestamp = *timestamp;
      // Only a half turn is passed on; 90 and 270 degrees become 0.
      frame.rotation = rotation == 180 ? 2 : 0;
    } else if (source == 10) {
      // A document's or whiteboard's picture carries no time of its own; in
      // the player it shows what is heard now, the record time the mixer
      // reads from its frames.
      frame.length = length;
      const int64_t heard = Switches().isPlayer.load() != 0 ? PlayerRecordClock().Now() : RecordClock::kUnset;
      // Outside the player, or while the record clock is unset, the performance counter gives the
      // time.
      frame.timestamp = heard != RecordClock::kUnset ? heard : GetPerfCounterMs();
    } else if ((source == 0 || source == 4) && length > kTimestampBytes) {
      // The time stamp is cut off the picture: of 1008 bytes, 1000 are picture and the last 8 are
      // the time.
      frame.length = length - kTimestampBytes;
      frame.timestamp = TrailingTimestamp(data, length);
    } else {
      // Drops pictures from other sources and those too short to hold data besides the time stamp.
      // The layout step has already counted the source by then.
      return;
    }
    recorder_->PushVideoFrame(&frame);
  } else if (mediaType == 2 && (source == 0 || source == 4) && length > kTimestampBytes) {
    SoundBlendFrame frame{};
    // Audio frames reuse the picture fields of the source info: width holds the sample rate,
    // height the channels and fps the bits per sample. Samples at 48000 Hz in stereo with 16 bits
    // arrive as 48000, 2 and 16.
    frame.samplerate = info.width;
    frame.channels = info.height;
    frame.bitspersample = info.fps;
    frame.streamID = info.streamID;
    frame.length = length - kTimestampBytes;
    frame.timestamp = TrailingTimestamp(data, length);
    frame.data = data;
    recorder_->PushAudioFrame(&frame);
  }
}

void LiveStream::PushLiveFrame(const LiveSourceInfo* info, int source, int mediaType, const uint8_t* data,
                               int length) {
  // Unusable frames and those that come while the stream is stopped are dropped without a log
  // line.
  if (info == nullptr || data == nullptr || length < 1 || !started_) return;
  // The layout goes first so that the recorder knows a source's tile before it gets that source's
  // first frame. The step releases its table lock before the frame is forwarded.
  if (mediaType == 0) VideoLayoutStep(*info);
  if (mediaType == 2) AudioLayoutStep(*info);
  // The null time stamp tells ForwardFrame to find the time from the source or the data.
  ForwardFrame(*info, source, mediaType, data, length, nullptr, 0);
}

void LiveStream::PushLiveVideoFrame(const LiveSourceInfo* info, int source, int mediaType, const uint8_t* data,
                                    int length, int64_t timestamp, int rotation) {
  if (info == nullptr || data == nullptr || length < 1 || !started_) return;
  // Only video takes a layout step here; OnLiveFrameEx sends audio through PushLiveFrame.
  if (mediaType == 0) VideoLayoutStep(*info);
  // The pointer to the argument is used only during this call; being non-null, it makes the given
  // time win over the data's last bytes.
  ForwardFrame(*info, source, mediaType, data, length, &timestamp, rotation);
}

}  // namespace avcore
