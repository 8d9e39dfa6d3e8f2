/*
 * Captures one local audio source and hands each frame to an encoder and to the registered live
 * streams. Captured frames enter through OnMediaFrame, which copies the frame, reduces noise in
 * mono, meters the level, pushes the PCM to the encoder and forwards the frame. The control lock
 * covers starting, stopping and settings, while the frame lock covers what the frame path shares
 * with them; where both are held, the control lock comes first. The frame path never takes the
 * control lock and looks at two atomic flags instead, one for the running stream and one for a
 * usable encoder.
 */
#include "avcore/audio/audio_send_stream.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "audio_fx.h"
#include "avcore/audio/audio_level.h"
#include "avcore/core/exports/stream_settings.h"
#include "avcore/core/media_clock.h"
#include "avcore/core/stream_manager.h"
#include "avcore/tracelog/trace_log.h"

namespace avcore::audio {
namespace {

// Bytes of the timestamp that ends each captured frame, after the PCM.
constexpr int kTrailer = 8;
// Frames averaged into one logged level.
constexpr int kLevelFrames = 250;

// Sample rates for which a suppressor is created; at another rate, 44100 for example, the stream
// runs without one.
bool SuppressibleRate(int rate) { return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000; }

}  // namespace

AudioSendStream::AudioSendStream(CaptureOps ops) : capture_(ops) {}

AudioSendStream::~AudioSendStream() {
  StopStream();
  // A failed start keeps its capture for the next try: its thread must end
  // before the frame lock, the buffers and the suppressor it uses go, and
  // what the start made (QoS record, suppressor) is freed here.
  std::lock_guard<std::mutex> lock(control_mutex_);
  capture_.Destroy();
  encoder_.Release();
  encoder_.SetQos(nullptr);
  if (qos_ != nullptr) qos_ops_.QosRelease(qos_);
  qos_ = nullptr;
  // Taken only after the capture is gone: OnMediaFrame needs this lock, so holding it while
  // waiting for the capture thread could deadlock.
  std::lock_guard<std::mutex> frame(frame_mutex_);
  DestroyNS(ns_);
  ns_ = nullptr;
}

// The capture gets the device-lost callback again because it keeps the id together with it.
void AudioSendStream::SetStreamID(int id) {
  encoder_.SetStreamID(id);
  std::lock_guard<std::mutex> lock(control_mutex_);
  capture_.SetDeviceLost(device_lost_, id);
}

bool AudioSendStream::has_noise_suppressor() {
  std::lock_guard<std::mutex> lock(frame_mutex_);
  return ns_ != nullptr;
}

// Builds the QoS record, suppressor, capture and encoder in that order. A failure returns at once
// and keeps what was made; the null check on the record lets the next start reuse it rather than
// allocate a second one.
int AudioSendStream::StartStream() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  const int id = encoder_.stream_id();
  if (running_.load()) {
    LogMessage("[AudioSendStream] : StreamID[%d] StartStream has already Start !", id);
    return 0;
  }
  if (qos_ == nullptr) {
    int ret = qos_ops_.QosInit(&qos_);
    if (ret != 0) {
      LogError("[AudioSendStream] : Start QosInit Failed!ret=%d", ret);
      return -9977;
    }
  }
  {
    std::lock_guard<std::mutex> frame(frame_mutex_);
    const int rate = capture_param_.samplerate;
    if (ns_ == nullptr && SuppressibleRate(rate)) {
      LogMessage("AudioSendStream::StartStream samplerate %d support noise reduction", rate);
      if (Settings().denoiseOn.load() != 0) {
        ns_ = CreateNS(rate, Settings().denoiseLevel.load());
        if (ns_ != nullptr)
          LogMessage("AudioSendStream::StartStream create noise reduction handle success");
        else
          LogWarrning("AudioSendStream::StartStream create noise reduction handle failed");
      }
    } else if (!SuppressibleRate(rate)) {
      LogWarrning("AudioSendStream::StartStream samplerate %d dose not support noise reduction", rate);
    }
  }
  // Without a chosen device the start goes on and succeeds with no capture.
  if (!capture_.device().empty()) {
    int ret = capture_.Create(this, encoder_.time_point());
    if (ret != 0) {
      LogError("[AudioSendStream] : Start CreateAudioCapture Failed! ret=%d", ret);
      return ret;
    }
  }
  encoder_.SetQos(qos_);
  int ret = encoder_.Create(encode_param_);
  if (ret != 0) return ret;
  // Raised before running_, so a frame that sees the stream running also finds the encoder ready.
  // Frames the capture delivers before that are dropped.
  encoder_ready_ = true;
  // The first bit rate evaluation thus comes no earlier than one second after the start.
  last_qos_ms_ = GetTimeOfDayMs();
  running_ = true;
  LogMessage("[AudioSendStream] : StreamID[%d] StartStream Success !", id);
  return 0;
}

int AudioSendStream::StopStream() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  const int id = encoder_.stream_id();
  // A failed start may have left its capture recording for a retry; a stop
  // means the device is let go.
  if (!running_.load()) return capture_.Destroy();
  // The capture goes first, so no captured frame arrives while the encoder and suppressor are
  // taken down. The frame lock must not be held here.
  int result = capture_.Destroy();
  // The release stands left of the result test so that it runs even after an earlier failure; the
  // first error code is the one returned.
  if (encoder_.Release() != 0 && result == 0) result = -9989;
  // The encoder must let go of the record before it is freed below.
  encoder_.SetQos(nullptr);
  if (qos_ != nullptr && qos_ops_.QosRelease(qos_) != 0 && result == 0) result = -9974;
  qos_ = nullptr;
  {
    std::lock_guard<std::mutex> frame(frame_mutex_);
    DestroyNS(ns_);
    ns_ = nullptr;
  }
  running_ = false;
  if (result == 0) LogMessage("[AudioSendStream] : StreamID[%d] StopStream Success !", id);
  return result;
}

int AudioSendStream::SetSource(const StreamSource* source) {
  if (int ret = CheckStreamSource(source, "[AudioSendStream]"); ret != 0) return ret;
  std::lock_guard<std::mutex> lock(control_mutex_);
  // A refused name returns before source_ changes, so GetSource goes on reporting the previous
  // source.
  if (!capture_.SetDevice(source->source)) {
    LogError("[AudioSendStream] : SetSource device name longer than %zu characters", LocalCapture::kMaxNameChars);
    return -10001;
  }
  // Stored before the restart: if that fails, the new source is still the one reported.
  source_ = *source;
  if (running_.load()) {
    int ret = capture_.Restart(this, -9975);
    if (ret != 0) return ret;
  }
  LogMessage("[AudioSendStream] : SetSource Success !");
  return 0;
}

int AudioSendStream::GetSource(StreamSource* source) {
  if (source == nullptr) return -10001;
  std::lock_guard<std::mutex> lock(control_mutex_);
  *source = source_;
  return 0;
}

int AudioSendStream::SetIsTranscode(int flag) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  transcode_ = flag;
  return 0;
}

int AudioSendStream::GetIsTranscode(int* flag) {
  if (flag == nullptr) return -10001;
  std::lock_guard<std::mutex> lock(control_mutex_);
  *flag = transcode_;
  return 0;
}

int AudioSendStream::SetAudioCaptureParam(const AudioCaptureParam* param) {
  if (param == nullptr) {
    LogError("[AudioSendStream] : SetAudioCaptureParam invalid param");
    return -10001;
  }
  std::lock_guard<std::mutex> lock(control_mutex_);
  {
    // Writers hold both locks, as the frame path reads the format under the frame lock alone. The
    // block ends before Restart, so the capture thread is not blocked on this lock meanwhile.
    std::lock_guard<std::mutex> frame(frame_mutex_);
    capture_param_ = *param;
  }
  capture_.SetFormat(param->samplerate, param->bitspersample, param->channels);
  if (running_.load()) {
    int ret = capture_.Restart(this, -9975);
    if (ret != 0) return ret;
  }
  LogMessage("[AudioSendStream] : SetAudioCaptureParam Success !");
  return 0;
}

int AudioSendStream::GetAudioCaptureParam(AudioCaptureParam* param) {
  if (param == nullptr) return -10001;
  std::lock_guard<std::mutex> frame(frame_mutex_);
  *param = capture_param_;
  return 0;
}

int AudioSendStream::SetAudioEncodeParam(const AudioEncodeParam* param) {
  if (param == nullptr) {
    LogError("[AudioSendStream] : SetAudioEncodeParam Invalid param");
    return -10001;
  }
  // The range matters beyond this call: GetQos uses codecID unchecked as an index into the codec
  // type table.
  if (param->codecID < 0 || param->codecID > 4) {
    LogError("[AudioSendStream] :  SetAudioEncodeParam param->codecID invalid param");
    return -10001;
  }
  std::lock_guard<std::mutex> lock(control_mutex_);
  encode_param_ = *param;
  // While stopped the parameters are only kept, and the next start creates the encoder from them.
  if (!running_.load()) return 0;
  // Lowered first so that new frames skip the encoder while it is replaced. If the release or
  // creation fails it stays down: the stream keeps running, metering and forwarding live audio,
  // but encodes nothing.
  encoder_ready_ = false;
  if (encoder_.Release() != 0) {
    LogError("[AudioSendStream] : SetAudioEncodeParam ZRAudioEncoderRelease Failed !");
    return -9975;
  }
  int ret = encoder_.Create(encode_param_);
  if (ret != 0) return ret;
  encoder_ready_ = true;
  LogMessage("[AudioSendStream] : SetAudioEncodeParam Success !");
  return 0;
}

int AudioSendStream::GetAudioEncodeParam(AudioEncodeParam* param) {
  if (param == nullptr) return -10001;
  std::lock_guard<std::mutex> lock(control_mutex_);
  *param = encode_param_;
  return 0;
}

// Only logs the request; no effect is stored or applied.
int AudioSendStream::SetAudioEffect(int effect, void*) {
  LogMessage("[AudioSendStream] : SetAudioEffect %d ", effect);
  return 0;
}

int AudioSendStream::SetDeviceLostCallback(DeviceLostCallback callback) {
  if (callback == nullptr) {
    LogError("[AudioSendStream] :SetDeviceLostCallback devLostCB is NULL!");
    return -9977;
  }
  std::lock_guard<std::mutex> lock(control_mutex_);
  // Kept here as well, since SetStreamID has to pass it on again with a new id.
  device_lost_ = callback;
  capture_.SetDeviceLost(callback, encoder_.stream_id());
  return 0;
}

int AudioSendStream::RegisterFrameSendFunc(FrameSendFunc fn) { return encoder_.RegisterFrameSendFunc(fn); }
int AudioSendStream::UnRegisterFrameSendFunc(FrameSendFunc fn) { return encoder_.UnRegisterFrameSendFunc(fn); }
int AudioSendStream::RegisterFrameSendTypeFunc(FrameSendTypeFunc fn) { return encoder_.RegisterFrameSendTypeFunc(fn); }
int AudioSendStream::UnRegisterFrameSendTypeFunc(FrameSendTypeFunc fn) {
  return encoder_.UnRegisterFrameSendTypeFunc(fn);
}

// Registering an id twice is logged but still returns 0.
int AudioSendStream::RegisterLiveStreamID(int liveID) {
  if (!live_.Add(liveID))
    LogError("[AudioSendStream] : streamID[%d] RegisterLiveStreamID[%d] is exist", encoder_.stream_id(), liveID);
  return 0;
}

int AudioSendStream::UnRegisterLiveStreamID(int liveID) {
  if (!live_.Remove(liveID))
    LogError("[AudioSendStream] : streamID[%d] UnRegisterLiveStreamID[%d] is not exist!", encoder_.stream_id(), liveID);
  return 0;
}

// Null is ignored with 0, so a callback once set cannot be cleared this way.
int AudioSendStream::SetTimeCallBack(TimePointCallback callback) {
  if (callback != nullptr) encoder_.SetTimePointCallback(callback);
  return 0;
}

int AudioSendStream::RegisterAudioDBCallback(AudioDBCallback callback) {
  if (callback == nullptr) return 1;
  db_callback_ = callback;
  return 0;
}

int AudioSendStream::GetQos(StreamQosInfo* info, int) {
  if (info == nullptr) {
    LogError("[AudioSendStream] :GetQos invalid param!");
    return -10001;
  }
  std::lock_guard<std::mutex> lock(control_mutex_);
  if (!running_.load() || qos_ == nullptr) {
    LogError("[AudioSendStream] :GetQos the stream is not run!");
    return -1;
  }
  int64_t now = GetTimeOfDayMs();
  // Calls within a second get the previous bit rate. With a last evaluation at 5000 ms, a call at
  // 5900 reuses it and one at 6000 computes anew.
  if (now - last_qos_ms_ >= 1000) {
    last_qos_ms_ = now;
    qos_ops_.ComputeAudioEncodeBitrate(qos_);
  }
  AudioCaptureParam cap;
  {
    std::lock_guard<std::mutex> frame(frame_mutex_);
    cap = capture_param_;
  }
  info->streamID = encoder_.stream_id();
  info->sampleRate = cap.samplerate;
  info->bitsPerSample = cap.bitspersample;
  info->channels = cap.channels;
  info->bitrate = qos_->audioEncBitrate;
  info->echoTail = Settings().echoTail.load();
  std::snprintf(info->codec, sizeof(info->codec), "%s",
                AudioCodecNameOf(AudioFormatTables::kCodecTypes[encode_param_.codecID]));
  return 0;
}

void AudioSendStream::OnMediaFrame(int mediaSource, int mediaType, const uint8_t* data, int length) {
  if (!IsCapturedAudio(mediaSource, mediaType, data, length)) return;
  // A capture kept after a failed start goes on delivering: nothing of a
  // stream that does not run reaches meters, the encoder or live streams.
  if (!running_.load()) return;
  const int id = encoder_.stream_id();
  // Held to the end of the method, including the level callback, which therefore must not call
  // methods that take this lock, such as GetAudioCaptureParam.
  std::lock_guard<std::mutex> lock(frame_mutex_);
  const int channels = capture_param_.channels == 2 ? 2 : 1;
  // At least one sample of every channel besides the timestamp.
  if (length < kTrailer + 2 * channels) return;
  // Rounds down to whole 16-bit samples: a length of 649 leaves 641 bytes of PCM, of which 640 are
  // used.
  const int pcmBytes = (length - kTrailer) & ~1;
  // The input is read-only and the suppressor writes in place, so the work is done on a copy; the
  // timestamp at its end stays untouched.
  frame_.assign(data, data + length);
  auto* samples = reinterpret_cast<int16_t*>(frame_.data());

  // The suppressor works on mono samples only.
  if (ns_ != nullptr) {
    if (channels == 1) {
      NSProcess(ns_, samples, pcmBytes);
    } else if (!ns_stereo_logged_) {
      ns_stereo_logged_ = true;
      LogWarrning("AudioSendStream[%d] stereo capture runs without noise reduction", id);
    }
  }

  double means[2];
  MeanAbs(samples, pcmBytes / 2, channels, means);
  if (AudioDBCallback callback = db_callback_.load())
    callback(id, channels, LevelDb(means[0]), channels == 2 ? LevelDb(means[1]) : -90.0);
  // Linear means are summed and turned into decibels only when logged, as averaging decibels would
  // give a different level.
  level_sums_[0] += means[0];
  level_sums_[1] += means[1];
  if (++level_count_ >= kLevelFrames) {
    if (channels == 1)
      LogMessage("AudioSendStream[%d] NONO audio db : %.1lf", id, LevelDb(level_sums_[0] / level_count_));
    else
      LogMessage("AudioSendStream[%d] STERO audio db left : %.1lf, right : %.1lf", id,
                 LevelDb(level_sums_[0] / level_count_), LevelDb(level_sums_[1] / level_count_));
    level_sums_[0] = level_sums_[1] = 0;
    level_count_ = 0;
  }

  if (encoder_ready_.load()) {
    int64_t ts;
    // Located from the full length, not from the rounded pcmBytes. It may be unaligned, at offset
    // 641 in a frame of 649 bytes, hence the copy.
    std::memcpy(&ts, frame_.data() + length - kTrailer, sizeof(ts));
    encoder_.Push(frame_.data(), pcmBytes, ts, 2105);
  }
  // Live streams get the processed samples with the timestamp still attached, whether or not the
  // encoder is ready.
  live_.Forward(id, capture_param_.samplerate, capture_param_.channels, capture_param_.bitspersample, frame_.data(),
                length);
}

void InstallAudioSendStreamFactory(StreamManager* registry) {
  // When memory runs out, the non-throwing new makes the factory return an empty pointer instead
  // of raising an exception.
  registry->SetStreamFactory(AUDIO_SEND, [](const StreamCreateRequest&) -> std::unique_ptr<IIStream> {
    return std::unique_ptr<IIStream>(new (std::nothrow) AudioSendStream());
  });
}

}  // namespace avcore::audio
