#include "avcore/audio/sound_blend_send.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "avcore/audio/audio_block.h"
#include "avcore/audio/echo_cancellation.h"
#include "avcore/audio/playback_loop.h"
#include "avcore/audio/time_point_report.h"
#include "avcore/core/media_clock.h"
#include "avcore/tracelog/trace_log.h"
#include "codec/hub/codec_hub.h"

namespace avcore::audio {
namespace {

constexpr int kRecordKindAec = 1;
constexpr size_t kMaxKeyChars = 255;
constexpr int kCodecIdCount = 6;

bool SameParam(const AudioEncodeParam& a, const AudioEncodeParam& b) {
  return a.samplerate == b.samplerate && a.channels == b.channels && a.bitspersample == b.bitspersample &&
         a.bitrate == b.bitrate && a.codecID == b.codecID;
}

AudioCodecParam CodecParamOf(const AudioEncodeParam& p) {
  return AudioCodecParam{AudioTypeCodeOf(AudioFormatTables::kCodecTypes[p.codecID]), p.samplerate, p.channels,
                         p.bitspersample, p.bitrate};
}

}  // namespace

SoundBlendSend* SoundBlendSend::GetInstance() {
  static SoundBlendSend* instance = new (std::nothrow) SoundBlendSend();
  if (instance == nullptr) {
    LogError("[SoundBlendSend] : GetInstance Failed !");
    return nullptr;
  }
  LogMessage("[SoundBlendSend] : GetInstance Success !");
  return instance;
}

SoundBlendSend::SoundBlendSend()
    : tick_source_(&TimerQueueTickSource()), packet_(new uint8_t[kAudioPacketBufferBytes]) {}

SoundBlendSend::~SoundBlendSend() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  if (running_) Stop();
  std::lock_guard<std::mutex> encoder(encoder_mutex_);
  ReleaseEncoderLocked();
}

void SoundBlendSend::SetTickSource(TickSource* source) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  tick_source_ = source != nullptr ? source : &TimerQueueTickSource();
}

int SoundBlendSend::source_count() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  return source_count_;
}

bool SoundBlendSend::running() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  return running_;
}

AudioEncodeParam SoundBlendSend::encode_param() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  return encode_;
}

int SoundBlendSend::FrameLengthOf(const AudioEncodeParam& p) const {
  int64_t bytes = static_cast<int64_t>(p.samplerate) * p.bitspersample * p.channels / 50 / 8;
  return bytes > 0 && bytes <= kAudioPacketBufferBytes ? static_cast<int>(bytes) : 0;
}

// ------------------------------------------------------------------ format

int SoundBlendSend::SetAudioEncodeParam(const AudioEncodeParam* param) {
  if (param == nullptr) {
    LogError("[SoundBlendSend] : SetAudioEncodeParam Failed, param is NULL");
    return -10001;
  }
  std::lock_guard<std::mutex> lock(control_mutex_);
  if (encode_set_ && SameParam(*param, encode_)) {
    LogMessage("SoundBlendSend::SetAudioEncodeParam same with current param, do nothing");
    return 0;
  }
  // The mix frame is 20 ms of 16-bit samples at the encode format; codecs
  // outside the packet's table cannot be written into a packet.
  if (param->codecID < 0 || param->codecID >= kCodecIdCount || param->bitspersample != 16 ||
      FrameLengthOf(*param) == 0) {
    LogError("[SoundBlendSend] : SetAudioEncodeParam Failed, unsupported format %d Hz %d bits %d channels codec %d",
             param->samplerate, param->bitspersample, param->channels, param->codecID);
    return -10001;
  }
  int frameLength = FrameLengthOf(*param);
  if (source_count_ > 0 && encode_set_ && frameLength != FrameLengthOf(encode_)) {
    LogError("[SoundBlendSend] : SetAudioEncodeParam Failed, the frame length cannot change while sources run");
    return -10001;
  }
  encode_ = *param;
  encode_set_ = true;
  if (EchoCancellation* ec = EchoCancellation::GetInstance()) {
    int ret = ec->SetAudioEncodeParam(&encode_);
    if (ret != 0) {
      LogError("[SoundBlendSend] : g_ec->SetAudioEncodeParam failed, ret=%d", ret);
      return ret;
    }
  }
  {
    std::unique_lock<std::shared_mutex> mixer(mixer_mutex_);
    if (static_cast<int>(mix_frame_.size()) != frameLength + kBlockTrailerBytes) {
      try {
        mix_frame_.assign(static_cast<size_t>(frameLength + kBlockTrailerBytes), 0);
      } catch (const std::bad_alloc&) {
        LogError("[SoundBlendSend] : DoAudioFetch malloc pFrame Failed");
        return -10000;
      }
    }
  }
  if (running_) {
    std::lock_guard<std::mutex> encoder(encoder_mutex_);
    if (ReleaseEncoderLocked() != 0) return -9989;
    codec_param_ = CodecParamOf(encode_);
    int ret = CreateEncoderLocked();
    if (ret != 0) {
      LogError("[SoundBlendSend] : SetAudioEncodeParam %s Failed !",
               ret == -9977 ? "CreateAudioEncoder" : "ZRAudioEncoderInit");
      return ret == -9977 ? -10000 : -9975;
    }
  }
  LogMessage("[SoundBlendSend] : SetAudioEncodeParam Success !");
  return 0;
}

// ----------------------------------------------------------------- sources

int SoundBlendSend::AddSource(int streamID) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  if (!encode_set_) {
    LogError("[SoundBlendSend] : AddSource streamID[%d] Failed, no encode param", streamID);
    return -10001;
  }
  int expected = 0;
  stream_id_.compare_exchange_strong(expected, streamID);
  {
    std::unique_lock<std::shared_mutex> mixer(mixer_mutex_);
    if (mixer_ == nullptr) {
      int samples = encode_.samplerate * encode_.bitspersample * encode_.channels / 800;
      mixer_.reset(new (std::nothrow) SoundBlender(samples));
      if (mixer_ == nullptr) {
        LogError("[SoundBlendSend] : new SoundBlender malloc Failed!");
        return -9977;
      }
      mixer_->SetTimePointCallback(time_point_.load());
    }
    int ret = mixer_->AddReceiver(streamID);
    if (ret != 0) {
      LogError("[SoundBlendSend] : AddSource Failed!ret=%d", ret);
      return -9971;
    }
  }
  EchoCancellation* ec = EchoCancellation::GetInstance();
  if (ec == nullptr) {
    LogError("[SoundBlendSend] :  EchoCancellation::GetInstance Failed !");
    return -9971;
  }
  int ret = ec->IncSendCount();
  if (ret != 0) {
    LogError("[SoundBlendSend] :  g_ec->IncSendCount Failed ,ret = %d", ret);
    ec->DecSendCount();  // the count went up all the same
    return ret;
  }
  if (++source_count_ == 1) {
    ret = Start();
    if (ret != 0) {
      LogError("[SoundBlendSend] : AddSource mSoundBlendSend->Start Failed!ret=%d", ret);
      ec->DecSendCount();
      --source_count_;
      return ret;
    }
  }
  LogMessage("[SoundBlendSend] : AddSource streamID[%d] Success, mSourceNum[%d]", streamID, source_count_);
  return 0;
}

int SoundBlendSend::RemoveSource(int streamID) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  {
    std::shared_lock<std::shared_mutex> mixer(mixer_mutex_);
    if (mixer_ != nullptr) mixer_->RemoveReceiver(streamID);
  }
  EchoCancellation* ec = EchoCancellation::GetInstance();
  if (ec == nullptr) {
    LogError("[SoundBlendSend] :  EchoCancellation::GetInstance Failed !");
    return -9971;
  }
  if (source_count_ == 0) {
    LogWarrning("[SoundBlendSend] : RemoveSource streamID[%d] without sources", streamID);
    return 0;
  }
  int ret = ec->DecSendCount();
  if (ret != 0) {
    LogError("[SoundBlendSend] : g_ec->DecSendCount Failed ,ret = %d", ret);
    return ret;
  }
  if (--source_count_ == 0) {
    {
      std::lock_guard<std::mutex> records(record_mutex_);
      records_.clear();
    }
    ret = Stop();
    if (ret != 0) {
      LogError("[SoundBlendSend] : mSoundBlendSend->Stop failed, ret=%d", ret);
      return ret;
    }
    std::unique_lock<std::shared_mutex> mixer(mixer_mutex_);
    mixer_.reset();
  }
  LogMessage("[SoundBlendSend] : RemoveSource streamID[%d] Success, mSourceNum[%d]", streamID, source_count_);
  return 0;
}

void SoundBlendSend::InputAudioFrame(int streamID, const uint8_t* data, int length) {
  std::shared_lock<std::shared_mutex> mixer(mixer_mutex_);
  if (mixer_ == nullptr) return;
  if (mixer_->InputData(streamID, data, length) != 0) LogError("[SoundBlendSend] : InputAudioFrame Failed !");
}

// --------------------------------------------------------------- lifecycle

int SoundBlendSend::CreateEncoderLocked() {
  encoder_ = ZRAudioCodecCreate(&codec_param_, 1, this);
  if (encoder_ == nullptr) {
    LogError("[SoundBlendSend] : StartStream CreateAudioEncoder Failed !");
    return -9977;
  }
  int ret = ZRAudioCodecSetCallBack(encoder_, &SoundBlendSend::OnEncodedFrame, 0);
  if (ret != 0) {
    LogError("[SoundBlendSend] : DAudioEncoderSetCallback Failed !");
    ZRAudioCodecDestroy(encoder_);
    encoder_ = nullptr;
    return -9975;
  }
  ret = ZRAudioCodecInit(encoder_, &codec_param_);
  if (ret != 0) {
    LogError("[SoundBlendSend] : StartStream ZRAudioEncoderInit Failed !");
    ZRAudioCodecDestroy(encoder_);
    encoder_ = nullptr;
    return -9975;
  }
  std::lock_guard<std::mutex> packet(packet_mutex_);
  packet_format_ = AudioPacketFormat{codec_param_.sampleRate, codec_param_.bitsPerSample, codec_param_.channels,
                                     encode_.codecID};
  return 0;
}

int SoundBlendSend::ReleaseEncoderLocked() {
  if (encoder_ == nullptr) return 0;
  int ret = ZRAudioCodecRelease(encoder_);
  ZRAudioCodecDestroy(encoder_);
  encoder_ = nullptr;
  if (ret != 0) {
    LogError("[SoundBlendSend] : ZRAudioEncoderRelease Failed !");
    return -9989;
  }
  return 0;
}

int SoundBlendSend::Start() {
  if (qos_ == nullptr) {
    int ret = qos_ops_.QosInit(&qos_);
    if (ret != 0) {
      LogError("[SoundBlendSend] : Start QosInit Failed!ret=%d", ret);
      return -9977;
    }
  }
  {
    std::lock_guard<std::mutex> encoder(encoder_mutex_);
    if (encoder_ == nullptr) {
      codec_param_ = CodecParamOf(encode_);
      int ret = CreateEncoderLocked();
      if (ret != 0) return ret;
    }
  }
  tick_handle_ = tick_source_->Start(kTickMs, [this] { DoAudioFetch(); });
  if (tick_handle_ == 0) {
    LogError("[SoundBlendData] : Start CreateTimerQueueTimer Failed");
    return -9990;
  }
  running_ = true;
  last_qos_ms_ = GetTimeOfDayMs();
  LogMessage("[SoundBlendSend] : Start Success !");
  return 0;
}

int SoundBlendSend::Stop() {
  int result = 0;
  if (tick_handle_ != 0) {
    if (!tick_source_->Stop(tick_handle_)) {
      LogError("[SoundBlendSend] : Stop DeleteTimerQueueTimer Failed!");
      result = -9989;
    }
    tick_handle_ = 0;
  }
  {
    std::lock_guard<std::mutex> encoder(encoder_mutex_);
    if (ReleaseEncoderLocked() != 0) result = -9989;
  }
  {
    std::lock_guard<std::mutex> packet(packet_mutex_);
    if (qos_ != nullptr && qos_ops_.QosRelease(qos_) != 0 && result == 0) result = -9974;
    qos_ = nullptr;
  }
  running_ = false;
  if (result == 0) LogMessage("[SoundBlendSend] : Stop Success !");
  return result;
}

// -------------------------------------------------------------------- tick

void SoundBlendSend::ReportTimePoint(int64_t timestamp, int stage) {
  ReportAudioTimePoint(time_point_.load(), stream_id_.load(), timestamp, stage);
}

void SoundBlendSend::DoAudioFetch() {
  std::shared_lock<std::shared_mutex> mixer(mixer_mutex_);
  if (mixer_ == nullptr || static_cast<int>(mix_frame_.size()) < mixer_->frame_bytes()) return;
  if (mixer_->Mix(mix_frame_.data()) != 0) {
    LogDebug("[SoundBlendSend] : DoAudioFetch get a zero buffer");
    zero_ticks_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const int frameLength = mixer_->samples_per_frame() * 2;
  uint8_t* frame = mix_frame_.data();
  int64_t ts;
  std::memcpy(&ts, frame + frameLength, sizeof(ts));
  ReportTimePoint(ts, 2103);

  if (EchoCancellation* ec = EchoCancellation::GetInstance()) ec->AecProcess(frame, frameLength);

  {
    std::lock_guard<std::mutex> records(record_mutex_);
    for (auto& [key, callback] : records_)
      callback->OnAudioFrame(key.c_str(), stream_id_.load(), kRecordKindAec, frame, frameLength);
  }

  // Local playback of the captured streams (plain PCM, no trailer), mixed
  // in with the same limiter.
  loop_blocks_.clear();
  if (PlaybackLoop* loop = PlaybackLoop::GetSendInstance()) loop->Drain(&loop_blocks_);
  if (!loop_blocks_.empty()) {
    const int samples = frameLength / 2;
    loop_inputs_.clear();
    loop_inputs_.push_back(MixInput{reinterpret_cast<const int16_t*>(frame), samples});
    for (MediaBufferPtr& block : loop_blocks_)
      loop_inputs_.push_back(
          MixInput{reinterpret_cast<const int16_t*>(block->GetData()), block->GetLength() / 2});
    // With two or more inputs the sum reads sample i of every input before
    // it writes out[i], so the mix frame may be its own first input.
    MixBlocks(loop_inputs_.data(), static_cast<int>(loop_inputs_.size()), samples,
              reinterpret_cast<int16_t*>(frame));
    loop_blocks_.clear();
  }
  ReportTimePoint(ts, 2104);

  std::lock_guard<std::mutex> encoder(encoder_mutex_);
  if (encoder_ != nullptr) {
    ACodecBuffer buffer{frame, frameLength, static_cast<uint64_t>(ts)};
    ReportTimePoint(ts, 2105);
    ZRPushAudioFrame(encoder_, &buffer);
  }
}

void SoundBlendSend::OnEncodedFrame(void* user, const ACodecBuffer* frame) {
  auto* self = static_cast<SoundBlendSend*>(user);
  if (self == nullptr || frame == nullptr || frame->data == nullptr || frame->length <= 0) return;
  self->ReportTimePoint(static_cast<int64_t>(frame->timestamp), 2106);
  self->FrameSend(frame->data, frame->length, frame->timestamp);
}

void SoundBlendSend::FrameSend(const uint8_t* data, int length, uint64_t timestamp) {
  std::vector<FrameSendFunc> send;
  std::vector<FrameSendTypeFunc> sendType;
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    send = send_;
    sendType = send_type_;
  }
  const int id = stream_id_.load();
  std::lock_guard<std::mutex> packet(packet_mutex_);
  LogDebug("[SoundBlendSend] : SendTransform TimeStamp:%llu", static_cast<unsigned long long>(timestamp));
  int n = WriteAudioPacket(data, length, timestamp, packet_format_, packet_.get(), kAudioPacketBufferBytes);
  if (n < 0) {
    LogError("[SoundBlendSend] : SendTransform Failed, encoded frame of %d bytes", length);
    return;
  }
  for (FrameSendFunc f : send) {
    f(id, packet_.get(), n);
    if (send_calls_.fetch_add(1) % 500 == 0)
      LogMessage("[SoundBlendSend] : FrameSend StreamID[%d] Send AUDIO_DATA len = %d.", id, n);
  }
  for (FrameSendTypeFunc f : sendType) {
    f(id, packet_.get(), n, -1);
    if (send_type_calls_.fetch_add(1) % 500 == 0)
      LogMessage("[SoundBlendSend] : FrameSendType StreamID[%d] Send AUDIO_DATA len = %d.", id, n);
  }
  if (qos_ != nullptr) qos_ops_.UpdateAudioEncodeFrameLen(qos_, n);
}

// --------------------------------------------------------------- callbacks

int SoundBlendSend::RegisterFrameSendFunc(FrameSendFunc f) {
  if (f == nullptr) {
    LogError("[SoundBlendSend] : RegisterFrameSendFunc invalid param");
    return -10001;
  }
  std::lock_guard<std::mutex> lock(send_mutex_);
  if (std::find(send_.begin(), send_.end(), f) != send_.end()) {
    LogMessage("[SoundBlendSend] : RegisterFrameSendFunc is exist");
    return 0;
  }
  send_.push_back(f);
  LogMessage("[SoundBlendSend] : RegisterFrameSendFunc Success!");
  return 0;
}

int SoundBlendSend::UnRegisterFrameSendFunc(FrameSendFunc f) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  auto it = std::find(send_.begin(), send_.end(), f);
  if (f == nullptr || it == send_.end()) {
    LogMessage("[SoundBlendSend] : UnRegisterFrameSendFunc not exist");
    return -10001;
  }
  send_.erase(it);
  LogMessage("[SoundBlendSend] : UnRegisterFrameSendFunc Success!");
  return 0;
}

int SoundBlendSend::RegisterFrameSendTypeFunc(FrameSendTypeFunc f) {
  if (f == nullptr) {
    LogError("[SoundBlendSend] : RegisterFrameSendTypeFunc invalid param");
    return -10001;
  }
  std::lock_guard<std::mutex> lock(send_mutex_);
  if (std::find(send_type_.begin(), send_type_.end(), f) != send_type_.end()) {
    LogMessage("[SoundBlendSend] : RegisterFrameSendTypeFunc is exist");
    return 0;
  }
  send_type_.push_back(f);
  LogMessage("[SoundBlendSend] : RegisterFrameSendTypeFunc Success!");
  return 0;
}

int SoundBlendSend::UnRegisterFrameSendTypeFunc(FrameSendTypeFunc f) {
  std::lock_guard<std::mutex> lock(send_mutex_);
  auto it = std::find(send_type_.begin(), send_type_.end(), f);
  if (f == nullptr || it == send_type_.end()) {
    LogMessage("[SoundBlendSend] : UnRegisterFrameSendTypeFunc not exist");
    return -10001;
  }
  send_type_.erase(it);
  LogMessage("[SoundBlendSend] : UnRegisterFrameSendTypeFunc Success!");
  return 0;
}

int SoundBlendSend::AddAudioRecordCallback(const char* key, AudioRecordCallback* callback) {
  if (key == nullptr || key[0] == '\0' || std::strlen(key) > kMaxKeyChars) {
    LogError("SoundBlendSend::AddAudioRecordCallback invalid key");
    return -1;
  }
  if (callback == nullptr) {
    LogError("SoundBlendSend::AddAudioRecordCallback invalid callback");
    return -1;
  }
  std::lock_guard<std::mutex> lock(record_mutex_);
  if (!records_.emplace(key, callback).second)
    LogMessage("SoundBlendSend::AddAudioRecordCallback audio record callback already exist for this key : %s", key);
  return 0;
}

int SoundBlendSend::RemoveAudioRecordCallback(const char* key) {
  if (key == nullptr || key[0] == '\0') {
    LogError("SoundBlendSend::RemoveAudioRecordCallback invalid key");
    return -1;
  }
  std::lock_guard<std::mutex> lock(record_mutex_);
  records_.erase(key);
  return 0;
}

int SoundBlendSend::SetTimePointCallback(TimePointCallback callback) {
  if (callback == nullptr) {
    LogMessage("[SoundBlendSend]: SetTimePointCallback invalid param");
    return 0;
  }
  time_point_.store(callback);
  {
    std::shared_lock<std::shared_mutex> mixer(mixer_mutex_);
    if (mixer_ != nullptr) mixer_->SetTimePointCallback(callback);
  }
  LogMessage("[SoundBlendSend]: SetTimePointCallback success");
  return 0;
}

int SoundBlendSend::GetQos(int* streamID, int* bitRate) {
  if (streamID == nullptr || bitRate == nullptr) {
    LogError("[SoundBlendSend] : GetQos invalid param!");
    return -10001;
  }
  std::lock_guard<std::mutex> lock(control_mutex_);
  if (!running_ || qos_ == nullptr) {
    LogError("[SoundBlendSend] : GetQos the stream is not run!");
    return -1;
  }
  int64_t now = GetTimeOfDayMs();
  std::lock_guard<std::mutex> packet(packet_mutex_);
  if (now - last_qos_ms_ >= 1000) {
    last_qos_ms_ = now;
    qos_ops_.ComputeAudioEncodeBitrate(qos_);
  }
  *streamID = stream_id_.load();
  *bitRate = qos_->audioEncBitrate;
  return 0;
}

}  // namespace avcore::audio
