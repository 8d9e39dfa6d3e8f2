// LiveStream (identifiers 601-700): the stream that feeds one session
// recorder with the frames of other streams of AvCore. A host lists the
// video and audio streams to compose; the live stream registers itself with
// them, receives their frames through OnLiveFrame (live_frame.h), tells the
// recorder the tile layout as the sources' first frames arrive (and again
// when a picture size changes), and forwards every frame while started. MP4
// recording and live push are switched on the recorder while started.
//
// Layout protocol: after a layout update with N registered sources, the
// first frame of each source adds its tile to a pending layout, which is
// sent while fewer than N sources have delivered; the N-th first frame sends
// the full layout; later size changes send the full layout again.
//
// Thread-safety: the host's operations run with the stream held through the
// registry, possibly several at once; frames come on the sources' threads.
// Lock order, one way only:
//   registry live list (shared, the export's hold) -> source-list lock ->
//   registry (a source's list, shared) -> the source's live-id list lock;
//   source-list lock -> table lock.
// A layout update lets go of its old sources before it holds the live
// stream (TakeSources, DetachFrom), so a source's record stops with no
// live list held; the updates of one stream run one at a time
// (layout_update_mutex, taken with nothing held, before any of these).
// A frame comes in with the live list held shared and nothing else: a
// source copies its live-id list and lets go of its lock before it calls
// OnLiveFrame. So the order holds whatever a reader-writer lock does with
// readers that arrive while a writer (a stream created or deleted) waits.
// A table lock is never held while calling into a source. The recorder's
// layout calls run under a table lock, its frame calls outside every lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "avcore/core/live/session_rec_factory.h"
#include "avcore/core/pthread_lock.h"
#include "avcore/core/stream.h"
#include "avcore/include/live_params.h"
#include "avcore/include/session_rec.h"

namespace avcore {

class StreamManager;

class LiveStream : public IIStream, public IZRMediaCallback {
 public:
  // `registry` finds the source streams by identifier; it must outlive the
  // stream. The recorder comes from the current SessionRecFactory (none:
  // logged, the stream works without recording).
  explicit LiveStream(StreamManager* registry);
  ~LiveStream() override;

  // IIStream. Start starts the recorder (-1 when it refuses), Stop stops
  // it; both answer 0 when already in that state.
  int StartStream() override;
  int StopStream() override;
  void SetStreamID(int id) override { id_ = id; }
  int GetStreamID() const override { return id_; }
  IZRMediaCallback* GetMediaCallback() override { return this; }
  LiveStream* AsLiveStream() override { return this; }
  int SetIsTranscode(int flag) override;
  int GetIsTranscode(int* flag) override;

  // Frames pushed by the host have no effect: frames come from the sources.
  void OnMediaFrame(int, int, const uint8_t*, int) override {}
  void OnMRMediaFrame(int, int, const uint8_t*, int) override {}

  // Parameters: copied and turned into the recorder's record. -10001 null.
  int SetLiveParam(const LiveParam* param);
  int GetLiveParam(LiveParam* param);
  int SetLiveFrameParam(int borderColour, int borderWidth);
  int SetLiveCodecParam(int videoCodecId, int videoCodecType, int audioCodecId);
  int SetLiveFps(int fps);  // below 1: -1, unchanged

  // Layouts: at most kLiveMaxStreams entries (more, a null array or a
  // negative count: -10001). The sources of the previous update are
  // detached first. -9991 for an identifier in no source range (video or
  // audio as the update says); a source's refusal is returned at once, the
  // sources registered so far staying registered.
  int UpdateLiveStreamVideoInfo(const LiveStreamVideoInfo* info, int streamnum);
  int UpdateLiveStreamVideoInfo2(const LiveStreamVideoInfo2* info, int streamnum);
  int UpdateLiveStreamAudioInfo(const LiveStreamAudioInfo* info, int streamnum);
  // Copies min(maxnum, stored) entries; *streamnum = registered sources.
  int GetLiveStreamVideoInfo(LiveStreamVideoInfo* out, int maxnum, int* streamnum);
  int GetLiveStreamAudioInfo(LiveStreamAudioInfo* out, int maxnum, int* streamnum);
  // Still pictures: -1 when the recorder refuses.
  int UpdateLiveStreamPictureInfo(const LiveStreamVideoInfo* info, int streamnum);
  int UpdateLiveStreamPictureInfoEX(const LiveStreamPictureInfoEX* info, int streamnum);
  int UpdateLiveStreamPictureInfo2(const LiveStreamVideoInfo2* info, int streamnum);

  // Only while started; -1 when not started, already in that state or
  // without a session recorder (logged), else the recorder's code.
  int StartMp4Sink(const char* path);
  int StopMp4Sink();
  int StartLiveRecord(const char* url);
  int StopLiveRecord();
  // Kept; -10001 null. Called with (id, -errno) when the recorder's file
  // failed, and with (id, kMp4RangeOver) when its range was recorded
  // (live_params.h).
  int SetMp4SinkCallback(void* callback);
  // The file's range in record time (avcore_recording.h); -1 without a
  // recorder or from one that cannot cut by record time.
  int SetMp4SinkRange(int64_t fromMs, int64_t toMs, int64_t leftMs);
  // The same range, opened only after the next PositionBegins.
  int SetMp4SinkRangeAfterMark(int64_t fromMs, int64_t toMs);
  // A new position begins (PlayPositionBegins): told to the recorder on the
  // calling thread, in order with the sound it pushes.
  void PositionBegins();

  // Detaches from every source (DeleteStream calls it after the stop). 0.
  int UnRegisterLiveStreamID();

  // The first step of a layout update, with the stream held: takes the
  // video (or audio) sources of the last layout off the stream (ids of a
  // wrong type stay, for the update to report). The export detaches them
  // with DetachFrom once it has let go of the stream, and only then runs
  // the update: a source that leaves may stop its record, joining a thread
  // that hands pictures to live streams through the registry's live list,
  // and that thread would wait behind a live stream being made or deleted,
  // which waits for the export's hold.
  std::vector<int> TakeSources(bool video);
  // Tells each source of `ids` in turn (held through `registry`, one list
  // lock at a time) that live stream `liveID` takes its frames no more.
  static void DetachFrom(StreamManager* registry, int liveID, const std::vector<int>& ids);
  // Taken by a layout export, with the stream no longer held, from before
  // TakeSources until its update is done: the sources a second update
  // registers between another's TakeSources and its update would else be
  // detached by that update, under the hold. Shared, so that it outlives a
  // stream deleted meanwhile; never taken by a source's or record's thread.
  std::shared_ptr<std::mutex> layout_update_mutex() const { return layout_update_; }

  // One frame of a source (called through OnLiveFrame on the source's
  // thread). `source` 0, 4 or 10; media type 0 video, 2 audio. Frames of the
  // forms 0/4 carry their millisecond time stamp in their last 8 bytes.
  void PushLiveFrame(const LiveSourceInfo* info, int source, int mediaType, const uint8_t* data, int length);
  void PushLiveVideoFrame(const LiveSourceInfo* info, int source, int mediaType, const uint8_t* data, int length,
                          int64_t timestamp, int rotation);

  // State for tests and the exports.
  bool started() const { return started_; }
  SessionRecParam RecParam();

 private:
  enum class Form { kFirst, kSecond };
  enum class Kind { kVideo, kAudio };
  enum class LayoutSend { kPending, kFull, kResized };

  template <class Entry>
  int UpdateVideo(const Entry* info, int streamnum, Form form, const char* name);
  // Detaches the sources of one kind; -9991 when one was in no range of it.
  int DetachSources(Kind kind, const char* name, const char* typeError);
  // Registers with each source in turn; the number accepted, or the first
  // failing code in *error.
  int RegisterSources(const std::vector<int>& ids, Kind kind, const char* typeError, int* error);
  void VideoLayoutStep(const LiveSourceInfo& info);
  void AudioLayoutStep(const LiveSourceInfo& info);
  void SendVideoLayout(LayoutSend what);  // under video_table_lock_
  void ForwardFrame(const LiveSourceInfo& info, int source, int mediaType, const uint8_t* data, int length,
                    const int64_t* timestamp, int rotation);
  void PushRecParam();  // under param_lock_
  template <class Entry, class Tile, class Picture, class Fill>
  int UpdatePictures(const char* name, const Entry* info, int streamnum, std::vector<Tile>& tiles,
                     std::vector<Picture>& pictures, Fill&& fill, int (ISessionRec::*send)(const StreamInfoSet*));
  // Switches an output (MP4 or live push) on or off through `call`;
  // `failure` is the line for the recorder's refusal (id, code).
  int SwitchOutput(const char* name, std::atomic<bool>& on, bool wantOn, const std::function<int()>& call,
                   const char* failure);
  // The recorder's word that its file failed (context: the stream).
  static void OnFileFailure(void* context, int32_t error);

  StreamManager* registry_;
  std::atomic<int> id_{0};
  std::atomic<bool> started_{false};
  std::atomic<int> isTranscode_{1};

  PthreadMutex param_lock_;
  LiveParam liveParam_{};       // guarded by param_lock_
  SessionRecParam recParam_{};  // guarded by param_lock_

  const std::shared_ptr<std::mutex> layout_update_ = std::make_shared<std::mutex>();
  PthreadRWLock video_sources_lock_;
  std::vector<int> videoSources_;  // guarded by video_sources_lock_
  PthreadRWLock audio_sources_lock_;
  std::vector<int> audioSources_;  // guarded by audio_sources_lock_

  // Video tables, guarded by video_table_lock_.
  PthreadRWLock video_table_lock_;
  LiveStreamVideoInfo videoInfo_[kLiveMaxStreams]{};
  LiveStreamVideoInfo2 videoInfo2_[kLiveMaxStreams]{};
  VideoStreamInfo tiles_[kLiveMaxStreams]{};
  VideoStreamInfo pendingTiles_[kLiveMaxStreams]{};
  VideoStreamInfo2 tiles2_[kLiveMaxStreams]{};
  VideoStreamInfo2 pendingTiles2_[kLiveMaxStreams]{};
  int videoEntries_ = 0;  // entries of the last update (the full set's count)
  int videoSourceCount_ = 0;
  int videoReceived_ = 0;
  int videoPending_ = 0;
  bool videoSeen_[kLiveMaxStreams]{};
  bool secondForm_ = false;

  // Audio tables, guarded by audio_table_lock_.
  PthreadRWLock audio_table_lock_;
  LiveStreamAudioInfo audioInfo_[kLiveMaxStreams]{};
  AudioStreamInfo audioTiles_[kLiveMaxStreams]{};
  AudioStreamInfo pendingAudio_[kLiveMaxStreams]{};
  int audioEntries_ = 0;
  int audioSourceCount_ = 0;
  int audioReceived_ = 0;
  int audioPending_ = 0;
  bool audioSeen_[kLiveMaxStreams]{};

  PthreadRWLock live_push_lock_;
  std::atomic<bool> mp4On_{false};
  std::atomic<bool> liveOn_{false};  // guarded by live_push_lock_ for changes
  std::atomic<void*> mp4Callback_{nullptr};

  // Picture layouts, guarded by picture_lock_.
  PthreadMutex picture_lock_;
  std::vector<VideoStreamInfo> pictureTiles_;
  std::vector<PictureStreamInfo> pictures_;
  std::vector<VideoStreamInfo2> pictureTiles2_;
  std::vector<PictureStreamInfo2> pictures2_;

  ISessionRec* recorder_ = nullptr;  // owned; destroyed through destroyRecorder_
  std::function<void(ISessionRec*)> destroyRecorder_;
};

}  // namespace avcore
