// SoundBlendSend: the one mixer of every mixed local audio stream. The
// streams hand it their captured 20 ms frames (InputAudioFrame); a 10 ms
// tick mixes one frame of every source (SoundBlender), lets echo
// cancellation clean it as the near end, offers it to the recording
// callbacks (kind 1), adds the send-side playback loop and pushes it into
// one encoder of the codec hub. Every encoded frame becomes one audio
// packet (audio_packet.h) handed to every send callback with the
// identifier of the first source ever added.
//
// Thread-safety: every public member may be called from any thread except
// from inside a send or record callback. Control operations (sources,
// encode parameters) are serialised by the control lock; the tick holds
// the mixer lock shared while it mixes and pushes into the encoder
// (packet_encoder.h), whose worker calls the send callbacks with no lock of
// the mixer held. Stop waits for a running tick before the encoder and the
// mixer go.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "avcore/audio/audio_mix.h"
#include "avcore/audio/audio_packet.h"
#include "avcore/audio/audio_record_callback.h"
#include "avcore/audio/packet_encoder.h"
#include "avcore/audio/record_taps.h"
#include "avcore/audio/sound_blender.h"
#include "avcore/audio/tick_source.h"
#include "avcore/core/media_buffer.h"
#include "avcore/core/qos_data.h"
#include "avcore/include/stream_params.h"
#include "avcore/include/time_point.h"

namespace avcore::audio {

class SoundBlendSend {
 public:
  static constexpr uint32_t kTickMs = 10;

  // The process-wide mixer, made on the first call; null when it cannot be
  // made.
  static SoundBlendSend* GetInstance();

  // A separate mixer (tests, benchmarks).
  SoundBlendSend();
  ~SoundBlendSend();
  SoundBlendSend(const SoundBlendSend&) = delete;
  SoundBlendSend& operator=(const SoundBlendSend&) = delete;

  // Keeps the encode format (codecID 0-5: A-law, mu-law, Speex, Opus, AAC,
  // CNG) and hands it to echo cancellation. The same five values again: 0,
  // nothing touched. A format whose frame length differs while sources run:
  // -10001 (the mix frame keeps the running format). While running, the
  // encoder is replaced: -9989 release failed, -10000 creation failed,
  // -9975 callback or init failed (the mixer then sends nothing until the
  // next successful change). Null or a codecID outside 0-5: -10001.
  int SetAudioEncodeParam(const AudioEncodeParam* param);
  AudioEncodeParam encode_param();

  // Adds a source; the first one starts the encoder and the tick. 0;
  // -10001 before an encode format is set; -9971 duplicate or echo
  // cancellation missing; -9977 no mixer; echo cancellation's or Start's
  // code. A failure leaves nothing behind: the source is out of the mix
  // (its frames are refused), a mixer made for it is gone, and the same
  // identifier may be added again.
  int AddSource(int streamID);
  // Removes a source; the last one clears the record callbacks, stops the
  // mixer and deletes the source mixer. 0, -9971, or the stop's code.
  int RemoveSource(int streamID);

  // One captured frame (PCM then its 8-byte timestamp) of a source; frames
  // of another length are dropped (logged).
  void InputAudioFrame(int streamID, const uint8_t* data, int length);

  int RegisterFrameSendFunc(FrameSendFunc f);
  int UnRegisterFrameSendFunc(FrameSendFunc f);
  int RegisterFrameSendTypeFunc(FrameSendTypeFunc f);
  int UnRegisterFrameSendTypeFunc(FrameSendTypeFunc f);

  // Record callbacks by key (kind 1, the mix after echo cancellation). -1
  // for a null, empty or over-long key or a null callback; an existing key
  // keeps its callback (0).
  int AddAudioRecordCallback(const char* key, AudioRecordCallback* callback);
  int RemoveAudioRecordCallback(const char* key);

  int SetTimePointCallback(TimePointCallback callback);
  // 0 with the stream identifier and the encode bit rate; -10001 for a
  // null output, -1 while stopped (nothing written).
  int GetQos(int* streamID, int* bitRate);

  // Where ticks come from at the next start (default: the timer queue).
  void SetTickSource(TickSource* source);
  // One tick (the tick source calls it; benchmarks call it directly).
  void DoAudioFetch();

  int source_count();
  bool running();
  int stream_id() const { return encoder_.stream_id(); }
  TimePointCallback time_point() const { return encoder_.time_point(); }
  // Ticks that found no frame ready ("zero buffer").
  int64_t zero_ticks() const { return zero_ticks_.load(); }

 private:
  int Start();  // under control_mutex_
  int Stop();   // under control_mutex_
  // Undoes AddReceiver of a failed AddSource; the mixer goes when no
  // source remains. Under control_mutex_.
  void DropReceiver(int streamID);
  int FrameLengthOf(const AudioEncodeParam& p) const;

  std::mutex control_mutex_;
  AudioEncodeParam encode_{};  // guarded by control_mutex_ (copied to the others)
  bool encode_set_ = false;    // guarded by control_mutex_
  int source_count_ = 0;       // guarded by control_mutex_
  bool running_ = false;       // guarded by control_mutex_
  TickSource* tick_source_;    // guarded by control_mutex_
  uint64_t tick_handle_ = 0;   // guarded by control_mutex_
  QosData* qos_ = nullptr;     // guarded by control_mutex_; lent to encoder_
  ZRRozidovQosData qos_ops_;
  int64_t last_qos_ms_ = 0;    // guarded by control_mutex_

  std::shared_mutex mixer_mutex_;
  std::unique_ptr<SoundBlender> mixer_;  // guarded by mixer_mutex_
  std::vector<uint8_t> mix_frame_;       // PCM + 8-byte timestamp; guarded by mixer_mutex_
  std::vector<MediaBufferPtr> loop_blocks_;  // tick scratch; guarded by mixer_mutex_
  std::vector<MixInput> loop_inputs_;        // tick scratch; guarded by mixer_mutex_

  PacketEncoder encoder_{"[SoundBlendSend]", 2106};

  RecordTaps records_{"SoundBlendSend"};

  std::atomic<int64_t> zero_ticks_{0};
};

}  // namespace avcore::audio
