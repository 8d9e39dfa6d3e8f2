/*
 * Captures one local audio source and feeds it to the shared mixer. The capture thread delivers
 * each frame to OnMediaFrame, which calls the raw record taps, suppresses noise on a copy,
 * measures the level and passes the copy to the playback loops, the mixer and the live streams.
 * StartStream brings up QoS data, capture and mixer source in that order, and StopStream ends the
 * capture before the source is removed. Control calls are serialised by control_mutex_, while the
 * frame path uses frame_mutex_ and atomic flags, so stopping can wait for the capture thread
 * without blocking it.
 */
#include "avcore/audio/sound_blend_send_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "audio_fx.h"
#include "avcore/audio/audio_level.h"
#include "avcore/audio/audio_packet.h"
#include "avcore/audio/playback_loop.h"
#include "avcore/audio/sound_blend_recv_stream.h"
#include "avcore/audio/sound_blend_send.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/framework.h"
#include "avcore/core/media_clock.h"
#include "avcore/core/stream_manager.h"
#include "avcore/tracelog/trace_log.h"

namespace avcore::audio {
namespace {

constexpr int kRecordKindCapture = 0;
constexpr int kRecordKindAec = 1;
// Bytes of the timestamp that follows the PCM in each captured frame.
constexpr int kTrailer = 8;
constexpr int kPlaybackStreamID = 600;
// Frames averaged for one level line in the log: 250 frames of 20 ms are five seconds.
constexpr int kLevelFrames = 250;

// The one receive stream that plays the captured audio of streams asked to
// play back; replaced by every SetToPlayBack. Never destroyed at exit: a
// stream the host left running must not be torn down after the timer
// queue and the mixers it uses.
std::mutex g_playback_mutex;
// guarded by g_playback_mutex
std::unique_ptr<SoundBlendRecvStream>& g_playback = *new std::unique_ptr<SoundBlendRecvStream>();

// Takes the place of a host callback for the internal playback stream, whose device loss is
// reported to nobody.
void IgnoreDeviceLost(int, const char*, int) {}

void DropPlaybackStream() {
  // The stream is moved out under the lock but stopped and destroyed after it is released, so a
  // slow stop does not hold up others who need g_playback.
  std::unique_ptr<SoundBlendRecvStream> old;
  {
    std::lock_guard<std::mutex> lock(g_playback_mutex);
    old = std::move(g_playback);
  }
  if (old) old->StopStream();
}

}  // namespace

// A null mixer selects the process-wide one. That can be null as well, which is why the methods
// below test mixer_ before using it.
SoundBlendSendStream::SoundBlendSendStream(SoundBlendSend* mixer, CaptureOps ops)
    : mixer_(mixer != nullptr ? mixer : SoundBlendSend::GetInstance()), capture_(ops) {
  capture_param_.samplerate = Settings().mixSampleRate.load();
  capture_param_.channels = 1;
  capture_param_.bitspersample = 16;
  // Capture, suppressor and encode format all read the same mix rate setting, so the frames have
  // the length the mixer expects. Nothing is resampled on the way.
  capture_.SetFormat(capture_param_.samplerate, 16, 1);
  if (Settings().denoiseOn.load() != 0) {
    int mode = Settings().denoiseLevel.load();
    LogMessage("SoundBlendSendStream create ns with param : %d", mode);
    ns_ = CreateNS(Settings().mixSampleRate.load(), mode);
    // A suppressor that could not be made is no reason to fail: ns_ stays null and OnMediaFrame
    // passes the audio on unfiltered.
    if (ns_ != nullptr)
      LogMessage("SoundBlendSendStream Create NS success");
    else
      LogError("SoundBlendSendStream Create NS failed");
  } else {
    LogMessage("SoundBlendSendStream do not use ns");
  }
}

SoundBlendSendStream::~SoundBlendSendStream() {
  // Takes the control lock itself, so it has to run before the block below takes that lock.
  StopStream();
  {
    // A failed start keeps its capture for the next try: its thread must
    // end before the frame lock, the buffers and the suppressor it uses go.
    std::lock_guard<std::mutex> lock(control_mutex_);
    capture_.Destroy();
    // A failed start also keeps its QoS data, which StopStream does not release for a stream that
    // is not running.
    if (qos_ != nullptr) qos_ops_.QosRelease(qos_);
    qos_ = nullptr;
  }
  if (playback_.load()) DropPlaybackStream();
  // The capture thread is gone by now; the lock keeps to the rule that ns_ is touched only under
  // frame_mutex_.
  std::lock_guard<std::mutex> lock(frame_mutex_);
  DestroyNS(ns_);
  ns_ = nullptr;
}

void SoundBlendSendStream::SetStreamID(int id) {
  stream_id_ = id;
  std::lock_guard<std::mutex> lock(control_mutex_);
  // The capture reports a lost device with the identifier it was given, so a new identifier has to
  // be handed over together with the callback.
  capture_.SetDeviceLost(device_lost_, id);
  LogMessage("[SoundBlendSendStream] : StreamID[%d] SetStreamID Success ! ", id);
}

bool SoundBlendSendStream::has_noise_suppressor() {
  std::lock_guard<std::mutex> lock(frame_mutex_);
  return ns_ != nullptr;
}

// ------------------------------------------------------------- lifecycle

int SoundBlendSendStream::StartStream() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  const int id = stream_id_.load();
  if (running_.load()) {
    LogMessage("[SoundBlendSendStream] : StreamID[%d] StartStream has already Start !", id);
    return 0;
  }
  // QoS data left by an earlier failed start is used again, not allocated twice.
  if (qos_ == nullptr && qos_ops_.QosInit(&qos_) != 0) {
    LogError("[SoundBlendSendStream] : Start QosInit Failed!");
    return -9977;
  }
  // Frames may arrive from here on, but OnMediaFrame drops them until running_ is set at the end.
  int ret = capture_.Create(this, time_point_.load());
  if (ret != 0) {
    LogError("[SoundBlendSendStream] : StreamID[%d] start capture failed, ret=%d", id, ret);
    return ret;
  }
  if (mixer_ == nullptr) return -9989;
  ret = mixer_->AddSource(id);
  // Capture and QoS data are kept on this path; a later StartStream picks them up, and StopStream
  // or the destructor lets the capture go.
  if (ret != 0) {
    LogError("[SoundBlendSendStream] : StreamID[%d] AddSource Failed, ret=%d", id, ret);
    return ret;
  }
  // Only a start that succeeds hands the mixer its time-point callback: a
  // refused one leaves the running streams' reports where they went.
  mixer_->SetTimePointCallback(time_point_.load());
  last_qos_ms_ = GetTimeOfDayMs();
  // Set last, so the first frame let through finds its source already in the mixer.
  running_ = true;
  LogMessage("[SoundBlendSendStream] : StreamID[%d] StartStream Success!", id);
  return 0;
}

int SoundBlendSendStream::StopStream() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  const int id = stream_id_.load();
  if (!running_.load()) {
    LogMessage("[SoundBlendSendStream] : StreamID[%d] StopStream has already Stop !", id);
    // A failed start may have left its capture recording for a retry; a
    // stop means the microphone is let go.
    return capture_.Destroy();
  }
  if (playback_.load()) {
    // Both loops forget this stream's key, as SetToPlayBack added it to both.
    if (PlaybackLoop* loop = PlaybackLoop::GetInstance()) loop->RemoveKey(id);
    if (PlaybackLoop* loop = PlaybackLoop::GetSendInstance()) loop->RemoveKey(id);
  }
  // The capture thread has ended once the capture is stopped.
  int result = capture_.Destroy();
  // Comes after the capture has ended, so no frame is offered under an identifier the mixer no
  // longer knows.
  int ret = mixer_ != nullptr ? mixer_->RemoveSource(id) : -9989;
  // The first error is the one returned, but the later steps still run. In the next line
  // QosRelease is called before result is tested, so an earlier failure does not leak the data.
  if (ret != 0 && result == 0) result = ret;
  if (qos_ != nullptr && qos_ops_.QosRelease(qos_) != 0 && result == 0) result = -9974;
  qos_ = nullptr;
  // Null data with length 0 is the end mark. It is sent for both kinds, because a tap gets the raw
  // capture from this stream and the cleaned mix from the mixer.
  records_.Call(id, kRecordKindCapture, nullptr, 0);
  records_.Call(id, kRecordKindAec, nullptr, 0);
  running_ = false;
  if (result == 0) LogMessage("[SoundBlendSendStream] : StreamID[%d] StopStream Success !", id);
  return result;
}

// --------------------------------------------------------- configuration

int SoundBlendSendStream::SetSource(const StreamSource* source) {
  if (int ret = CheckStreamSource(source, "[SoundBlendSendStream]"); ret != 0) return ret;
  std::lock_guard<std::mutex> lock(control_mutex_);
  // Refused before source_ changes, so GetSource goes on returning the device in use.
  if (!capture_.SetDevice(source->source)) {
    LogError("[SoundBlendSendStream] : SetSource device name longer than %zu characters", LocalCapture::kMaxNameChars);
    return -10001;
  }
  source_ = *source;
  // A running capture has to be restarted to move to the new device; a stopped stream takes it up
  // at its next start.
  if (running_.load()) {
    int ret = capture_.Restart(this, -9975);
    if (ret != 0) {
      LogError("[SoundBlendSendStream] : SetSource restart capture Failed ! ret=%d", ret);
      return ret;
    }
  }
  LogMessage("[SoundBlendSendStream] : SetSource Success !");
  return 0;
}

int SoundBlendSendStream::GetSource(StreamSource* source) {
  if (source == nullptr) {
    LogError("[SoundBlendSendStream] : GetSource invalid param");
    return -10001;
  }
  std::lock_guard<std::mutex> lock(control_mutex_);
  *source = source_;
  return 0;
}

int SoundBlendSendStream::SetIsTranscode(int flag) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  transcode_ = flag;
  return 0;
}

int SoundBlendSendStream::GetIsTranscode(int* flag) {
  if (flag == nullptr) return -10001;
  std::lock_guard<std::mutex> lock(control_mutex_);
  *flag = transcode_;
  return 0;
}

int SoundBlendSendStream::SetAudioCaptureParam(const AudioCaptureParam* param) {
  if (param == nullptr) return -10001;
  // The frame path treats the data as 16-bit mono throughout, so other layouts are refused
  // whatever the rate.
  if (param->bitspersample != 16 || param->channels != 1) {
    LogError("[SoundBlendSendStream] : SetAudioCaptureParam invalid param,bitspersample:%d,channels:%d,samplerate:%d",
             param->bitspersample, param->channels, param->samplerate);
    return -10001;
  }
  // The caller's record learns the rate the stream will run at.
  const int rate = Settings().mixSampleRate.load();
  // The rate asked for does not count: with a mix rate of 16000, a request for 44100 comes back as
  // 16000. The record is written through the const pointer, so the caller must pass an object that
  // can be modified.
  const_cast<AudioCaptureParam*>(param)->samplerate = rate;
  std::lock_guard<std::mutex> lock(control_mutex_);
  capture_param_ = *param;
  capture_.SetFormat(rate, 16, 1);
  if (running_.load()) {
    int ret = capture_.Restart(this, -9990);
    if (ret != 0) {
      LogError("[SoundBlendSendStream] : mAudioCapture restart Failed! ret=%d", ret);
      return ret;
    }
  }
  LogMessage("[SoundBlendSendStream] : SetAudioCaptureParam Success!");
  return 0;
}

int SoundBlendSendStream::GetAudioCaptureParam(AudioCaptureParam* param) {
  if (param == nullptr) return -10001;
  std::lock_guard<std::mutex> lock(control_mutex_);
  *param = capture_param_;
  return 0;
}

int SoundBlendSendStream::SetAudioEncodeParam(const AudioEncodeParam* param) {
  if (param == nullptr) return -10001;
  if (param->bitspersample != 16 || param->channels != 1) {
    LogError("[SoundBlendSendStream] :  SetAudioEncodeParam invalid param");
    return -10001;
  }
  // Range check only. The codec is chosen below, so a valid request for 4 is accepted and comes
  // back as 2 or 5.
  if (param->codecID < 0 || param->codecID > 5) {
    LogError("[SoundBlendSendStream] :  SetAudioEncodeParam param->codecID invalid param");
    return -10001;
  }
  auto* caller = const_cast<AudioEncodeParam*>(param);
  caller->samplerate = Settings().mixSampleRate.load();
  // 5 when comfort noise is switched on, otherwise 2. The caller's bit rate is the one value of
  // the request that is kept without a check here.
  caller->codecID = Switches().enableCNG.load() != 0 ? 5 : 2;
  std::lock_guard<std::mutex> lock(control_mutex_);
  encode_param_ = *caller;
  if (mixer_ == nullptr) return -9989;
  // The encoder is shared, so this changes the format of the whole mix, not just of this stream.
  // Once sources run, the mixer refuses a different frame length.
  int ret = mixer_->SetAudioEncodeParam(&encode_param_);
  if (ret != 0) {
    LogError("[SoundBlendSendStream] : SetAudioEncodeParam Failed!");
    return ret;
  }
  LogMessage("[SoundBlendSendStream] : SetAudioEncodeParam Success ! ");
  return 0;
}

int SoundBlendSendStream::GetAudioEncodeParam(AudioEncodeParam* param) {
  if (param == nullptr) return -10001;
  std::lock_guard<std::mutex> lock(control_mutex_);
  *param = encode_param_;
  return 0;
}

int SoundBlendSendStream::SetDeviceLostCallback(DeviceLostCallback callback) {
  // Null is refused with -9977 here, where most setters of this class use -10001, and the earlier
  // callback stays in place.
  if (callback == nullptr) {
    LogError("[SoundBlendSendStream] :SetDeviceLostCallback devLostCB is NULL!");
    return -9977;
  }
  std::lock_guard<std::mutex> lock(control_mutex_);
  device_lost_ = callback;
  // Given to the capture at once with the current identifier; SetStreamID repeats this when the
  // identifier changes later.
  capture_.SetDeviceLost(callback, stream_id_.load());
  return 0;
}

// ------------------------------------------------------------- callbacks

int SoundBlendSendStream::RegisterFrameSendFunc(FrameSendFunc fn) {
  if (fn == nullptr) return -10001;
  std::lock_guard<std::mutex> lock(control_mutex_);
  // send_list_ holds the functions registered through this stream. A second registration returns 0
  // without asking the mixer again.
  if (std::find(send_list_.begin(), send_list_.end(), fn) != send_list_.end()) {
    LogMessage("[SoundBlendSendStream] : RegisterFrameSendFunc is exist");
    return 0;
  }
  // The mixer goes first, so the list only ever holds functions it has accepted. Since the mixer
  // encodes one common signal, the function receives packets of the whole mix.
  if (mixer_ == nullptr || mixer_->RegisterFrameSendFunc(fn) != 0) return -10001;
  send_list_.push_back(fn);
  return 0;
}

int SoundBlendSendStream::UnRegisterFrameSendFunc(FrameSendFunc fn) {
  if (fn == nullptr) return -10001;
  std::lock_guard<std::mutex> lock(control_mutex_);
  // If the mixer refuses, the function stays in send_list_ and the call can be repeated.
  if (mixer_ != nullptr && mixer_->UnRegisterFrameSendFunc(fn) != 0) {
    LogError("[SoundBlendSendStream]: g_AMS->UnRegisterFrameSendFunc failed");
    return -10001;
  }
  auto it = std::find(send_list_.begin(), send_list_.end(), fn);
  if (it == send_list_.end()) {
    LogError("[SoundBlendSendStream] : StreamID[%d] UnRegisterFrameSendFunc is not exist", stream_id_.load());
    return -10001;
  }
  send_list_.erase(it);
  return 0;
}

int SoundBlendSendStream::RegisterFrameSendTypeFunc(FrameSendTypeFunc fn) {
  if (fn == nullptr) return -10001;
  std::lock_guard<std::mutex> lock(control_mutex_);
  // Works like RegisterFrameSendFunc but with a list of its own, so the two kinds of function are
  // tracked apart.
  if (std::find(send_type_list_.begin(), send_type_list_.end(), fn) != send_type_list_.end()) {
    LogMessage("[SoundBlendSendStream] : RegisterFrameSendTypeFunc is exist");
    return 0;
  }
  if (mixer_ == nullptr || mixer_->RegisterFrameSendTypeFunc(fn) != 0) return -10001;
  send_type_list_.push_back(fn);
  return 0;
}

int SoundBlendSendStream::UnRegisterFrameSendTypeFunc(FrameSendTypeFunc fn) {
  if (fn == nullptr) return -10001;
  std::lock_guard<std::mutex> lock(control_mutex_);
  if (mixer_ != nullptr && mixer_->UnRegisterFrameSendTypeFunc(fn) != 0) {
    LogError("[SoundBlendSendStream]: g_AMS->UnRegisterFrameSendTypeFunc failed");
    return -10001;
  }
  auto it = std::find(send_type_list_.begin(), send_type_list_.end(), fn);
  if (it == send_type_list_.end()) {
    LogError("[SoundBlendSendStream] : StreamID[%d] UnRegisterFrameSendTypeFunc is not exist", stream_id_.load());
    return -10001;
  }
  send_type_list_.erase(it);
  return 0;
}

int SoundBlendSendStream::RegisterLiveStreamID(int liveID) {
  // Adding an identifier twice is harmless and still returns 0; it only leaves a line in the log.
  if (!live_.Add(liveID))
    LogMessage("[SoundBlendSendStream] : streamID[%d] RegisterLiveStreamID[%d] is exist", stream_id_.load(), liveID);
  return 0;
}

int SoundBlendSendStream::UnRegisterLiveStreamID(int liveID) {
  // An unknown identifier is logged as an error, yet the call returns 0 all the same.
  if (!live_.Remove(liveID))
    LogError("[SoundBlendSendStream] : streamID[%d] UnRegisterLiveStreamID[%d] is not exist!", stream_id_.load(),
             liveID);
  return 0;
}

int SoundBlendSendStream::SetTimeCallBack(TimePointCallback callback) {
  // Null is ignored and the old callback stays. A new one is only stored here; StartStream hands
  // it to the capture and the mixer, so a running stream keeps the old one until its next start.
  if (callback != nullptr) time_point_ = callback;
  return 0;
}

int SoundBlendSendStream::RegisterAudioDBCallback(AudioDBCallback callback) {
  // Failure is 1 here, not a negative code, so callers should compare with 0.
  if (callback == nullptr) {
    LogError("[%d]SoundBlendSendStream::RegisterAudioDBCallback invalid callback", stream_id_.load());
    return 1;
  }
  db_callback_ = callback;
  return 0;
}

int SoundBlendSendStream::SetIsSend(int send) {
  // Works as a mute: OnMediaFrame drops the frames before taps, level meter, playback and mix,
  // while the capture keeps running and the source stays in the mixer.
  send_ = send != 0;
  LogMessage("SoundBlendSendStream::SetIsSend %d", send);
  return 0;
}

int SoundBlendSendStream::SetToPlayBack(const char* device) {
  // The old stream goes first because the new one uses the same identifier, 600. If a step below
  // fails, no playback stream is left.
  DropPlaybackStream();
  auto stream = std::unique_ptr<SoundBlendRecvStream>(new (std::nothrow) SoundBlendRecvStream());
  if (!stream) {
    LogError("SoundBlendSendStream::SetToPlayBack create audio mix receive stream failed");
    return 1;
  }
  stream->SetStreamID(kPlaybackStreamID);
  stream->SetDeviceLostCallback(&IgnoreDeviceLost);
  // The null test comes first, so SetAudioRender is never called with a null device.
  if (device == nullptr || stream->SetAudioRender(device) != 0) {
    LogError("SoundBlendSendStream::SetToPlayBack set device %s to playback failed", device ? device : "NULL");
    return 1;
  }
  if (stream->StartStream() != 0) {
    LogError("SoundBlendSendStream::SetToPlayBack start audio mix receive stream failed");
    return 1;
  }
  {
    // Published only once it is running; on the error paths above the unique_ptr destroys the
    // unfinished stream.
    std::lock_guard<std::mutex> lock(g_playback_mutex);
    g_playback = std::move(stream);
  }
  const int id = stream_id_.load();
  if (PlaybackLoop* loop = PlaybackLoop::GetInstance()) loop->AddKey(id);
  if (PlaybackLoop* loop = PlaybackLoop::GetSendInstance()) loop->AddKey(id);
  // Set after both keys exist, so OnMediaFrame does not put frames into the loops under a key this
  // call has yet to add.
  playback_ = true;
  return 0;
}

int SoundBlendSendStream::AddAudioRecordCallback(const char* key, AudioRecordCallback* callback) {
  // Only a running stream takes a tap: its stop gives every tap its end
  // marks, which a stream that never runs would never send. The control
  // lock keeps a stop from slipping between the check and the add.
  std::lock_guard<std::mutex> lock(control_mutex_);
  if (!running_.load()) {
    LogError("SoundBlendSendStream::AddAudioRecordCallback StreamID[%d] is not running", stream_id_.load());
    return -1;
  }
  // Tells a new tap from a key that is already known: the known key returns 0 below and the mixer
  // is not asked again.
  bool added = false;
  if (records_.Add(key, callback, &added) != 0) return -1;
  if (!added) return 0;
  if (mixer_ == nullptr) return -1;
  // The same tap goes to the mixer, which calls it with the mix after echo cancellation; this
  // stream calls it with its own raw capture.
  mixer_->AddAudioRecordCallback(key, callback);
  LogMessage("SoundBlendSendStream::AddAudioRecordCallback success");
  return 0;
}

int SoundBlendSendStream::RemoveAudioRecordCallback(const char* key) {
  // When this stream's taps refuse the key, the mixer is left alone.
  if (records_.Remove(key) != 0) return -1;
  if (mixer_ == nullptr) return -1;
  mixer_->RemoveAudioRecordCallback(key);
  LogMessage("SoundBlendSendStream::RemoveAudioRecordCallback success");
  return 0;
}

int SoundBlendSendStream::GetQos(StreamQosInfo* info, int) {
  if (info == nullptr) {
    LogError("[SoundBlendSendStream] :GetQos invalid param!");
    return -10001;
  }
  std::lock_guard<std::mutex> lock(control_mutex_);
  if (!running_.load()) {
    LogError("[SoundBlendSendStream] :GetQos the stream is not run!");
    return -1;
  }
  // Both start at 0, so the bit rate is reported as 0 if the mixer is missing or is not running.
  int id = 0, bitRate = 0;
  if (mixer_ != nullptr) mixer_->GetQos(&id, &bitRate);
  // The mixer's identifier is that of the first source ever added, so it is set aside and the
  // stream reports its own.
  info->streamID = stream_id_.load();
  info->sampleRate = capture_param_.samplerate;
  info->bitsPerSample = capture_param_.bitspersample;
  info->channels = capture_param_.channels;
  info->bitrate = bitRate;
  info->echoTail = Settings().echoTail.load();
  // The range test guards the table index: only 0 to 5 have an entry, anything else gives an empty
  // name.
  const char* name = encode_param_.codecID >= 0 && encode_param_.codecID < 6
                         ? AudioCodecNameOf(AudioFormatTables::kCodecTypes[encode_param_.codecID])
                         : "";
  // snprintf cuts a name that is too long and always ends it with a null character.
  std::snprintf(info->codec, sizeof(info->codec), "%s", name);
  return 0;
}

// ----------------------------------------------------------------- frames

void SoundBlendSendStream::OnMediaFrame(int mediaSource, int mediaType, const uint8_t* data, int length) {
  // Runs on the capture thread and must not take control_mutex_: StopStream holds that lock while
  // it waits for this thread to end, so each would wait for the other.
  if (!IsCapturedAudio(mediaSource, mediaType, data, length)) return;
  // A frame must hold at least one sample besides its timestamp. A capture
  // kept after a failed start goes on delivering: nothing of a stream that
  // does not run reaches taps, meters, the playback loop, the mix or live
  // streams.
  if (length < kTrailer + 2 || !send_.load() || !running_.load()) return;
  const int id = stream_id_.load();
  // Rounds down to whole 16-bit samples: 649 bytes leave 641 after the trailer, and the mask makes
  // that 640.
  const int pcmBytes = (length - kTrailer) & ~1;

  // The taps get the capture before noise suppression and without the timestamp. They are called
  // before the frame lock is taken, so a slow tap does not hold it.
  records_.Call(id, kRecordKindCapture, data, length - kTrailer);

  // Covers the suppressor, the working copy and the level totals.
  std::lock_guard<std::mutex> frame(frame_mutex_);
  // The capture's buffer stays the capture's: suppression works on a copy.
  frame_.assign(data, data + length);
  auto* samples = reinterpret_cast<int16_t*>(frame_.data());
  // A failure is only logged, and the frame continues with whatever the buffer then holds.
  if (ns_ != nullptr && NSProcess(ns_, samples, pcmBytes) != 0)
    LogError("SoundBlendSendStream ns process failed, stream id : %d", id);

  double means[2];
  // Measured after suppression, so the callback and the log show the level that is sent. The
  // stream is mono, so only means[0] is used.
  MeanAbs(samples, pcmBytes / 2, 1, means);
  if (AudioDBCallback callback = db_callback_.load()) callback(id, 1, LevelDb(means[0]), -90.0);
  level_sum_ += means[0];
  // The linear means are averaged and only the result is turned into decibels; averaging decibel
  // values would give quiet frames too much weight. Both totals then start again.
  if (++level_count_ >= kLevelFrames) {
    LogMessage("SoundBlendSendStream[%d] audio db : %.1lf", id, LevelDb(level_sum_ / level_count_));
    level_sum_ = 0;
    level_count_ = 0;
  }

  if (playback_.load()) {
    if (PlaybackLoop* loop = PlaybackLoop::GetInstance()) loop->Put(id, frame_.data(), length);
    // The send loop gets PCM only, because the mixer's tick takes a block's whole length as
    // samples: the 8 timestamp bytes of a 648-byte frame would be heard as four extra samples.
    if (PlaybackLoop* loop = PlaybackLoop::GetSendInstance()) loop->Put(id, frame_.data(), length - kTrailer);
  }
  // Sent with its timestamp, which the mixer needs. frame_ is overwritten by the next capture, so
  // the pointer is good only for the length of this call.
  if (mixer_ != nullptr) mixer_->InputAudioFrame(id, frame_.data(), length);

  // Live streams get the suppressed audio of this stream alone, before mixing and echo
  // cancellation.
  live_.Forward(id, Settings().mixSampleRate.load(), 1, 16, frame_.data(), length);
}

// Registers the maker for SOUND_BLEND_SEND streams. The registry must not be null; the request's
// contents are not used, and when memory runs out the factory returns a null pointer instead of
// throwing.
void InstallSoundBlendSendStreamFactory(StreamManager* registry) {
  registry->SetStreamFactory(SOUND_BLEND_SEND, [](const StreamCreateRequest&) -> std::unique_ptr<IIStream> {
    return std::unique_ptr<IIStream>(new (std::nothrow) SoundBlendSendStream());
  });
}

}  // namespace avcore::audio
