// PacketEncoder: one audio encoder of the codec hub whose every encoded
// frame becomes one audio packet (audio_packet.h) handed to a list of send
// callbacks with the owner's stream identifier. The send mixer and the
// plain local stream each own one.
//
// Thread-safety: every member may be called from any thread. The encoder
// handle is guarded by the encoder lock (Push and Create/Release take it);
// the worker builds packets under the packet lock and calls the send
// callbacks with a copy of the lists and no other lock held, so a callback
// may register or unregister. Release waits for the worker (the hub's
// release does), so no callback runs after it returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "avcore/audio/audio_packet.h"
#include "avcore/core/qos_data.h"
#include "avcore/include/stream_params.h"
#include "avcore/include/time_point.h"
#include "codec/audio_codec.h"

class IAudioCodec;

namespace avcore::audio {

class PacketEncoder {
 public:
  // `tag` opens the log texts ("[SoundBlendSend]"); `sentStage` is the time
  // point reported for an encoded frame.
  PacketEncoder(const char* tag, int sentStage);
  ~PacketEncoder();
  PacketEncoder(const PacketEncoder&) = delete;
  PacketEncoder& operator=(const PacketEncoder&) = delete;

  // Makes and initialises an encoder for `param` (codecID 0-5) unless one
  // exists: 0, -10000 not made, -9975 callback or init refused.
  int Create(const AudioEncodeParam& param);
  // Releases and destroys the encoder: 0, or the hub's non-zero result
  // (the encoder is gone all the same). Nothing without one.
  int Release();
  bool exists();

  // Queues 20 ms of PCM for encoding (reporting `pushStage` first, when
  // not 0); nothing without an encoder.
  void Push(const uint8_t* pcm, int length, int64_t timestamp, int pushStage);

  int RegisterFrameSendFunc(FrameSendFunc f);
  int UnRegisterFrameSendFunc(FrameSendFunc f);
  int RegisterFrameSendTypeFunc(FrameSendTypeFunc f);
  int UnRegisterFrameSendTypeFunc(FrameSendTypeFunc f);

  void SetStreamID(int id) { stream_id_ = id; }
  int stream_id() const { return stream_id_.load(); }
  void SetTimePointCallback(TimePointCallback cb) { time_point_ = cb; }
  TimePointCallback time_point() const { return time_point_.load(); }
  // The QoS record that counts sent bytes (null: none). The record must
  // stay valid until it is replaced.
  void SetQos(QosData* qos);
  void ReportTimePoint(int64_t timestamp, int stage);

 private:
  static void OnEncodedFrame(void* user, const ACodecBuffer* frame);
  void FrameSend(const uint8_t* data, int length, uint64_t timestamp);

  const std::string tag_;
  const int sent_stage_;
  std::atomic<int> stream_id_{0};
  std::atomic<TimePointCallback> time_point_{nullptr};

  std::mutex encoder_mutex_;
  IAudioCodec* encoder_ = nullptr;  // guarded by encoder_mutex_

  std::mutex packet_mutex_;
  AudioPacketFormat format_;           // guarded by packet_mutex_
  std::unique_ptr<uint8_t[]> packet_;  // guarded by packet_mutex_
  QosData* qos_ = nullptr;             // guarded by packet_mutex_
  ZRRozidovQosData qos_ops_;

  std::mutex send_mutex_;
  std::vector<FrameSendFunc> send_;           // guarded by send_mutex_
  std::vector<FrameSendTypeFunc> send_type_;  // guarded by send_mutex_
  std::atomic<uint32_t> send_calls_{0};
  std::atomic<uint32_t> send_type_calls_{0};
};

}  // namespace avcore::audio
