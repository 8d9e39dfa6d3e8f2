/*
 * Turns PCM into audio packets and hands them to registered send functions. Push feeds the codec,
 * which gives encoded frames back through OnEncodedFrame; FrameSend then writes the packet and
 * passes it on. encoder_mutex_ guards the encoder's lifetime, packet_mutex_ the format, the packet
 * buffer and the QoS pointer, and send_mutex_ the two function lists. Create takes encoder_mutex_
 * before packet_mutex_, so code that needs both must keep that order. Until Create succeeds, and
 * again after Release, Push drops its input.
 */
#include "avcore/audio/packet_encoder.h"

#include <algorithm>

#include "avcore/audio/time_point_report.h"
#include "avcore/tracelog/trace_log.h"
#include "codec/hub/codec_hub.h"

namespace avcore::audio {

PacketEncoder::PacketEncoder(const char* tag, int sentStage)
    : tag_(tag), sent_stage_(sentStage), packet_(new uint8_t[kAudioPacketBufferBytes]) {}

PacketEncoder::~PacketEncoder() { Release(); }

bool PacketEncoder::exists() {
  std::lock_guard<std::mutex> lock(encoder_mutex_);
  return encoder_ != nullptr;
}

int PacketEncoder::Create(const AudioEncodeParam& p) {
  // codecID indexes kCodecTypes below, so it is bounds-checked before anything is read or locked.
  if (p.codecID < 0 || p.codecID >= static_cast<int>(std::size(AudioFormatTables::kCodecTypes))) return -10000;
  AudioCodecParam param{AudioTypeCodeOf(AudioFormatTables::kCodecTypes[p.codecID]), p.samplerate, p.channels,
                        p.bitspersample, p.bitrate};
  std::lock_guard<std::mutex> lock(encoder_mutex_);
  // An existing encoder is kept and the new parameters are ignored, format_ included; changing the
  // format takes a Release first.
  if (encoder_ != nullptr) return 0;
  {
    // Set before the encoder exists, so its first frame is written right.
    std::lock_guard<std::mutex> packet(packet_mutex_);
    format_ = AudioPacketFormat{p.samplerate, p.bitspersample, p.channels, p.codecID};
  }
  encoder_ = ZRAudioCodecCreate(&param, 1, this);
  if (encoder_ == nullptr) {
    LogError("%s : CreateAudioEncoder Failed !", tag_.c_str());
    return -10000;
  }
  // The callback is set before the init, and the init is skipped when that fails. Either failure
  // destroys the encoder, so a later Create starts afresh.
  int ret = ZRAudioCodecSetCallBack(encoder_, &PacketEncoder::OnEncodedFrame, 0);
  if (ret == 0) ret = ZRAudioCodecInit(encoder_, &param);
  if (ret != 0) {
    LogError("%s : AudioEncoder SetCallback or Init Failed ! ret=%d", tag_.c_str(), ret);
    ZRAudioCodecDestroy(encoder_);
    encoder_ = nullptr;
    return -9975;
  }
  return 0;
}

// The encoder is destroyed even when the codec's release fails; the code returned only reports
// that failure. A second call finds no encoder and returns 0.
int PacketEncoder::Release() {
  std::lock_guard<std::mutex> lock(encoder_mutex_);
  if (encoder_ == nullptr) return 0;
  int ret = ZRAudioCodecRelease(encoder_);
  ZRAudioCodecDestroy(encoder_);
  encoder_ = nullptr;
  if (ret != 0) LogError("%s : ZRAudioEncoderRelease Failed !", tag_.c_str());
  return ret;
}

void PacketEncoder::Push(const uint8_t* pcm, int length, int64_t timestamp, int pushStage) {
  // Held across the push, so Release on another thread cannot destroy the encoder in the middle of
  // it.
  std::lock_guard<std::mutex> lock(encoder_mutex_);
  if (encoder_ == nullptr) return;
  if (pushStage != 0) ReportTimePoint(timestamp, pushStage);
  ACodecBuffer buffer{const_cast<uint8_t*>(pcm), length, static_cast<uint64_t>(timestamp)};
  ZRPushAudioFrame(encoder_, &buffer);
}

void PacketEncoder::SetQos(QosData* qos) {
  std::lock_guard<std::mutex> packet(packet_mutex_);
  qos_ = qos;
}

void PacketEncoder::ReportTimePoint(int64_t timestamp, int stage) {
  ReportAudioTimePoint(time_point_.load(), stream_id_.load(), timestamp, stage);
}

void PacketEncoder::OnEncodedFrame(void* user, const ACodecBuffer* frame) {
  auto* self = static_cast<PacketEncoder*>(user);
  if (self == nullptr || frame == nullptr || frame->data == nullptr || frame->length <= 0) return;
  self->ReportTimePoint(static_cast<int64_t>(frame->timestamp), self->sent_stage_);
  self->FrameSend(frame->data, frame->length, frame->timestamp);
}

void PacketEncoder::FrameSend(const uint8_t* data, int length, uint64_t timestamp) {
  // The lists are copied so that no send function runs under send_mutex_ and one may register or
  // unregister from inside its call. A function removed meanwhile can still receive this frame.
  std::vector<FrameSendFunc> send;
  std::vector<FrameSendTypeFunc> sendType;
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    send = send_;
    sendType = send_type_;
  }
  const int id = stream_id_.load();
  // Held until the end because every send function reads the one packet_ buffer, which the next
  // frame overwrites. A send function must therefore not call SetQos on this object: it would wait
  // for a lock its own thread holds.
  std::lock_guard<std::mutex> packet(packet_mutex_);
  LogDebug("%s : SendTransform TimeStamp:%llu", tag_.c_str(), static_cast<unsigned long long>(timestamp));
  int n = WriteAudioPacket(data, length, timestamp, format_, packet_.get(), kAudioPacketBufferBytes);
  if (n < 0) {
    LogError("%s : SendTransform Failed, encoded frame of %d bytes", tag_.c_str(), length);
    return;
  }
  for (FrameSendFunc f : send) {
    f(id, packet_.get(), n);
    // fetch_add gives the count before the call, so calls 1, 501 and 1001 are logged. Calls are
    // counted, not frames: with two functions registered, that is one line per 250 frames.
    if (send_calls_.fetch_add(1) % 500 == 0)
      LogMessage("%s : FrameSend StreamID[%d] Send AUDIO_DATA len = %d.", tag_.c_str(), id, n);
  }
  for (FrameSendTypeFunc f : sendType) {
    f(id, packet_.get(), n, -1);
    if (send_type_calls_.fetch_add(1) % 500 == 0)
      LogMessage("%s : FrameSendType StreamID[%d] Send AUDIO_DATA len = %d.", tag_.c_str(), id, n);
  }
  if (qos_ != nullptr) qos_ops_.UpdateAudioEncodeFrameLen(qos_, n);
}

namespace {

// Adding a function twice returns 0 and leaves the list as it was, so a frame reaches each
// function once per list and a single removal is enough.
template <class F>
int AddUnique(std::mutex& mutex, std::vector<F>& list, F f, const std::string& tag, const char* name) {
  if (f == nullptr) {
    LogError("%s : %s invalid param", tag.c_str(), name);
    return -10001;
  }
  std::lock_guard<std::mutex> lock(mutex);
  if (std::find(list.begin(), list.end(), f) != list.end()) {
    LogMessage("%s : %s is exist", tag.c_str(), name);
    return 0;
  }
  list.push_back(f);
  LogMessage("%s : %s Success!", tag.c_str(), name);
  return 0;
}

// A null or unlisted function gives -10001 and changes nothing.
template <class F>
int RemoveOne(std::mutex& mutex, std::vector<F>& list, F f, const std::string& tag, const char* name) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = std::find(list.begin(), list.end(), f);
  if (f == nullptr || it == list.end()) {
    LogMessage("%s : %s not exist", tag.c_str(), name);
    return -10001;
  }
  list.erase(it);
  LogMessage("%s : %s Success!", tag.c_str(), name);
  return 0;
}

}  // namespace

int PacketEncoder::RegisterFrameSendFunc(FrameSendFunc f) {
  return AddUnique(send_mutex_, send_, f, tag_, "RegisterFrameSendFunc");
}
int PacketEncoder::UnRegisterFrameSendFunc(FrameSendFunc f) {
  return RemoveOne(send_mutex_, send_, f, tag_, "UnRegisterFrameSendFunc");
}
int PacketEncoder::RegisterFrameSendTypeFunc(FrameSendTypeFunc f) {
  return AddUnique(send_mutex_, send_type_, f, tag_, "RegisterFrameSendTypeFunc");
}
int PacketEncoder::UnRegisterFrameSendTypeFunc(FrameSendTypeFunc f) {
  return RemoveOne(send_mutex_, send_type_, f, tag_, "UnRegisterFrameSendTypeFunc");
}

}  // namespace avcore::audio
