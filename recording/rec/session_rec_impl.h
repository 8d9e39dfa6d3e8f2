// The session recorder behind ISessionRec (include/session_rec_api.h).
//
// Road of the media: the media framework pushes decoded video frames into
// the mixer (FrameBlend) and PCM into the audio mixer (SoundBlend); their
// threads hand mixed pictures and blocks back through OnMediaFrame, which
// pushes them into the video and audio encoders of the codec hub; the
// encoders' worker threads hand encoded frames back through OnMediaFrame,
// which writes them to the MP4 output and the live output when enabled.
//
// The file output holds what was composed while it was on. Its enable
// starts a video encoder that was already fed anew, so that the first
// picture composed after the enable is a key picture (the encoder makes one
// a second, and the file keeps nothing before one). Its disable lets the
// encoders hand back what was composed before it (under load the video
// encoder runs half a second behind the mixer) and writes nothing composed
// after it; the wait is bounded (kDrainBound), and what a stuck encoder
// still held is said in the log.
//
// The watchdog: after each mixed picture, a hardware video encoder that has
// produced nothing for 2 s (since its start or its last frame) gets one
// pending switch event; the event thread checks again and replaces it by
// the software encoder of the same codec.
//
// Locks (each private to this class; none is held while calling out except
// where said):
//   components_lock_ (shared_mutex): the mixers' existence. Forwarding
//     operations hold it shared while they call a mixer; Start and Stop
//     hold it exclusively while they make or remove them.
//   codec_lock_: the video encoder handle and its parameters, across a
//     push, the start and the watchdog's replacement.
//   event_lock_ + event_cv_: the event list and the pending-switch flag.
//   output_lock_ + drain_cv_: the two output objects and the file's
//     cuts; an encoded frame is written under it, so an output is never
//     destroyed during a write.
//   param_lock_: the parameter record.
// Order: components_lock_ -> codec_lock_ -> event_lock_; output_lock_ and
// param_lock_ are taken alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "avcore/include/session_rec.h"
#include "recording/include/frame_blend.h"
#include "recording/rec/encoder_hub.h"
#include "recording/rec/file_range.h"
#include "recording/stand_in/media_out.h"
#include "recording/stand_in/sound_blend.h"

namespace sessionrec {

// Where the file and live outputs come from (tests wrap the real ones).
struct Outputs {
  std::function<recording::IMediaOut*(const char*, const recording::MediaOutVideo*, const recording::MediaOutAudio*)>
      createRecord, createLive;
  std::function<void(recording::IMediaOut*)> destroyRecord, destroyLive;
};
Outputs RealOutputs();

struct Dependencies {
  EncoderHub* hub = nullptr;  // must outlive the recorder; null: ExportedHub()
  Outputs outputs;            // empty members: the real ones
  std::function<int64_t()> wallMs;  // the watchdog's clock; null: the system's
  // Tests: called by FileRecordDisable once it has taken its cut and before
  // it waits for the encoders (no lock of the recorder's held but its
  // switch lock).
  std::function<void()> onDrain;
  // Tests: the sound mixer's steps (null: none), as its hook hears them.
  recording::SoundBlendStepHook soundSteps;
};

// How the last file disable ended: the encoded media composed before it
// that did not reach the file (0 when everything did), in ms of the
// mixers' stamps.
struct DrainResult {
  int64_t videoMissingMs = 0;
  int64_t audioMissingMs = 0;
  // The last stamps composed before it (-1: none).
  int64_t videoCut = -1;
  int64_t audioCut = -1;
};

class SessionRec final : public ISessionRec, public IMediaCallback, public IRecordTimeSink {
 public:
  explicit SessionRec(Dependencies deps = {});
  ~SessionRec() override;

  int SessionRecInit(const SessionRecParam* param) override;
  int Start() override;
  int Stop() override;
  int SetLiveParam(const SessionRecParam* param) override;
  int GetLiveParam(SessionRecParam* param) override;
  int FileRecordEnable(const char* path) override;
  int FileRecordDisable() override;
  int LiveEnable(const char* url) override;
  int LiveDisable() override;
  int UpdateLiveStreamVideoInfo(const StreamInfoSet* tiles) override;
  int UpdateLiveStreamVideoInfo2(const StreamInfoSet* tiles) override;
  int UpdateLiveStreamPictureInfo(const StreamInfoSet* pictures) override;
  int UpdateLiveStreamPictureInfo2(const StreamInfoSet* pictures) override;
  int UpdateLiveStreamAudioInfo(const StreamInfoSet* entries) override;
  int PushVideoFrame(const BlendFrame* frame) override;
  int PushAudioFrame(const SoundBlendFrame* frame) override;
  int SetFileFailureCallback(FileFailureCallback callback, void* context) override;
  int SetFileRange(int64_t fromMs, int64_t toMs, int64_t leftMs) override;
  int SetFileRangeAfterMark(int64_t fromMs, int64_t toMs) override;
  int PositionBegins() override;

  void OnMediaFrame(int32_t mediaSource, int32_t mediaType, const uint8_t* data, int32_t length,
                    int64_t timestamp) override;
  // The mixers' word on the record time of what they hand over next.
  void OnRecordTime(int32_t mediaType, int64_t stamp, int64_t recordMs) override;
  void OnPositionBegins(int32_t mediaType, int64_t stamp) override;

  // Test views.
  uint32_t videoType();       // the current video encoder's type code
  int64_t lastFrameTime() const { return lastFrameTime_.load(); }
  int switches() const { return switches_.load(); }  // replacements done
  DrainResult lastDrain();

 private:
  enum class Ready { kNo, kYes };
  int StartVideo(const SessionRecParam& p);
  int StartAudio(const SessionRecParam& p);
  int StopVideo();
  int StopAudio();
  void DropVideo();  // under components_lock_ (exclusive) and codec_lock_
  bool MakeVideoEncoder();  // under codec_lock_; vparam_ set
  void Watchdog();
  void EventLoop();
  void SwitchToSoftEncoder();
  void RestartFedVideoEncoder();
  void DrainFile();  // under switch_lock_
  int64_t Now() const;
  int32_t SinceMs(int64_t then) const;  // 32-bit wall-clock difference
  SessionRecParam Param();
  template <class Call>
  int Forward(const char* op, const void* arg, const char* nullText, const char* missingText,
              const char* failedText, const char* successText, Call call, bool audio);
  int SwitchOff(const char* op, std::atomic<bool>& on, recording::IMediaOut*& out,
                const std::function<void(recording::IMediaOut*)>& destroy, const char* offText,
                const char* failText, const char* successText);
  // A failed file's notice, taken under output_lock_ and told after it is
  // let go (error 0: nothing to tell).
  struct FailureNotice {
    FileFailureCallback callback = nullptr;
    void* context = nullptr;
    int32_t error = 0;
  };
  // Under output_lock_: marks the file failed when `record` met a system
  // error that was not told yet.
  FailureNotice FileFailureToTell(recording::IMediaOut* record);
  static void Tell(const FailureNotice& notice);
  // Whether a mixed picture or block of `stamp` goes to the encoders: all
  // of them without a range; with one, what its range lets through, and
  // everything once it is over (the file is then cut at the range's last
  // stamps, so that the encoders hand back what they still hold of it).
  // Tells the range's beginning and its end, once each.
  bool ForTheRange(int32_t mediaType, int64_t stamp);
  // Arms the file's range (SetFileRange, SetFileRangeAfterMark).
  int ArmRange(int64_t fromMs, int64_t toMs, FileRange::Opens opens, int64_t leftMs);

  EncoderHub& hub_;
  Outputs outputs_;
  std::function<int64_t()> wallMs_;
  std::function<void()> onDrain_;
  recording::SoundBlendStepHook soundSteps_;

  std::mutex param_lock_;
  SessionRecParam param_{};  // guarded by param_lock_

  std::mutex start_lock_;  // serialises Start, Stop and the destructor
  std::atomic<bool> started_{false};

  std::shared_mutex components_lock_;
  IFrameBlend* mixer_ = nullptr;               // guarded by components_lock_
  recording::ISoundBlend* soundMixer_ = nullptr;  // guarded by components_lock_
  std::atomic<IAudioCodec*> audioEncoder_{nullptr};  // set before the audio mixer runs, cleared after
  // The audio encoder's type and rate, set with it.
  std::atomic<uint32_t> audioType_{0};
  std::atomic<int32_t> audioRate_{0};

  std::mutex codec_lock_;
  IVideoCodec* videoEncoder_ = nullptr;  // guarded by codec_lock_
  VideoCodecParam vparam_{};             // guarded by codec_lock_
  std::atomic<int64_t> encoderStartTime_{0};
  std::atomic<int64_t> lastFrameTime_{-1};
  std::atomic<int> switches_{0};
  // The last stamps pushed into the encoders (-1: none yet), and whether
  // the current video encoder was fed since it was made.
  std::atomic<int64_t> videoPushed_{-1};
  std::atomic<int64_t> audioPushed_{-1};
  std::atomic<bool> videoFed_{false};
  // Video stamped before this is not the file's (it was composed before
  // the enable).
  std::atomic<int64_t> videoFrom_{INT64_MIN};
  // The last stamps pushed when the file came on.
  std::atomic<int64_t> enabledVideoAt_{-1};
  std::atomic<int64_t> enabledAudioAt_{-1};

  std::mutex event_lock_;
  std::condition_variable event_cv_;
  std::deque<int32_t> events_;   // guarded by event_lock_
  bool switchPending_ = false;   // guarded by event_lock_
  bool eventsRun_ = false;       // guarded by event_lock_
  std::thread eventThread_;

  std::mutex output_lock_;
  std::atomic<bool> isRecording_{false};
  std::atomic<bool> isLiveOn_{false};
  recording::IMediaOut* record_ = nullptr;  // guarded by output_lock_
  recording::IMediaOut* live_ = nullptr;    // guarded by output_lock_
  std::condition_variable drain_cv_;        // with output_lock_
  // While the file's disable waits: the last stamps composed before it
  // (INT64_MAX otherwise); nothing stamped later is written to the file.
  int64_t videoCut_ = INT64_MAX;  // guarded by output_lock_
  int64_t audioCut_ = INT64_MAX;  // guarded by output_lock_
  // The last stamps the encoders handed back (-1: none yet).
  int64_t videoOut_ = -1;  // guarded by output_lock_
  int64_t audioOut_ = -1;  // guarded by output_lock_
  DrainResult lastDrain_;  // guarded by output_lock_
  // The current file met a failed write (told once; it takes no more).
  bool fileFailed_ = false;  // guarded by output_lock_
  FileFailureCallback failureCallback_ = nullptr;  // guarded by output_lock_
  void* failureContext_ = nullptr;                 // guarded by output_lock_
  std::mutex switch_lock_;  // serialises the enable and disable operations

  // The file's range in record time, and the record time each mixer told
  // for the picture or block it hands over next (read on its own thread).
  std::mutex range_lock_;
  std::optional<FileRange> range_;  // guarded by range_lock_
  // A take-up (PositionBegins) came in since the range was armed, noted
  // where the sound mixer sets the new position up. A mark told before
  // that belongs to an earlier seek, still on its way through the sound
  // mixer when the range was armed: it opens nothing.
  bool takenUpSinceArming_ = false;  // guarded by range_lock_
  // The stamps of the last picture and the end of the last sound block the
  // range let through (-1: none); the file is cut there once it is over.
  int64_t rangeVideoLast_ = -1;  // guarded by range_lock_
  int64_t rangeAudioLast_ = -1;  // guarded by range_lock_
  // Where the range began (its stamp and record time; -1: not yet), and
  // whether its first picture was said in the log.
  int64_t rangeOpenStamp_ = -1;                         // guarded by range_lock_
  int64_t rangeOpenRecord_ = FileRange::kNoRecordTime;  // guarded by range_lock_
  bool rangePictureLogged_ = false;                     // guarded by range_lock_
  struct Told {
    int64_t stamp = INT64_MIN;
    int64_t record = FileRange::kNoRecordTime;
  };
  Told toldRecord_[2];  // by media type; each written and read on its mixer's thread
};

}  // namespace sessionrec
