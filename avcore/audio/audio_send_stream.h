// AudioSendStream: a local audio stream that does not take part in mixing
// (identifiers 201-300). It captures through its own capture plug-in (only
// when a device name is set), suppresses noise on mono captures at 8, 16,
// 32 or 48 kHz, reports the level of each channel, encodes with its own
// encoder (codecs 0-4) and hands every encoded frame, as one audio packet,
// to its own send callbacks. Any capture format is taken as given.
//
// Thread-safety: API operations are serialised by the control lock;
// OnMediaFrame runs on the capture thread under the frame lock; the
// encoder's worker builds and sends packets (packet_encoder.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "avcore/audio/live_targets.h"
#include "avcore/audio/local_capture.h"
#include "avcore/audio/packet_encoder.h"
#include "avcore/core/qos_data.h"
#include "avcore/core/stream.h"

namespace avcore {
class StreamManager;
}

namespace avcore::audio {

class AudioSendStream final : public IIStream, public IZRMediaCallback {
 public:
  explicit AudioSendStream(CaptureOps ops = DefaultCaptureOps());
  ~AudioSendStream() override;
  AudioSendStream(const AudioSendStream&) = delete;
  AudioSendStream& operator=(const AudioSendStream&) = delete;

  // 0; -9977, -10000, -9975, -9990. The capture is made for the source and
  // format as they are set now (local_capture.h).
  int StartStream() override;
  // 0; -9989, -9974. A stream that does not run lets go of a capture its
  // failed start kept (0, or -9989 when its stop failed).
  int StopStream() override;
  void SetStreamID(int id) override;
  int GetStreamID() const override { return encoder_.stream_id(); }
  int GetQos(StreamQosInfo* info, int encoderIndex) override;

  int SetSource(const StreamSource* source) override;
  int GetSource(StreamSource* source) override;
  int SetIsTranscode(int flag) override;
  int GetIsTranscode(int* flag) override;
  int SetAudioCaptureParam(const AudioCaptureParam* param) override;
  int GetAudioCaptureParam(AudioCaptureParam* param) override;
  // codecID 0-4 (no comfort noise); replaces a running encoder.
  int SetAudioEncodeParam(const AudioEncodeParam* param) override;
  int GetAudioEncodeParam(AudioEncodeParam* param) override;
  int SetAudioEffect(int effect, void* data) override;
  int SetDeviceLostCallback(DeviceLostCallback callback) override;
  int RegisterFrameSendFunc(FrameSendFunc fn) override;
  int UnRegisterFrameSendFunc(FrameSendFunc fn) override;
  int RegisterFrameSendTypeFunc(FrameSendTypeFunc fn) override;
  int UnRegisterFrameSendTypeFunc(FrameSendTypeFunc fn) override;
  int RegisterLiveStreamID(int liveID) override;
  int UnRegisterLiveStreamID(int liveID) override;
  int SetTimeCallBack(TimePointCallback callback) override;
  int RegisterAudioDBCallback(AudioDBCallback callback) override;

  void OnMediaFrame(int mediaSource, int mediaType, const uint8_t* data, int length) override;
  void OnMRMediaFrame(int, int, const uint8_t*, int) override {}

  bool running() const { return running_.load(); }
  bool has_noise_suppressor();

 private:
  std::atomic<bool> running_{false};
  std::atomic<bool> encoder_ready_{true};
  std::atomic<AudioDBCallback> db_callback_{nullptr};
  PacketEncoder encoder_{"[AudioSendStream]", 2105};
  LiveTargets live_;

  std::mutex control_mutex_;
  LocalCapture capture_;                      // guarded by control_mutex_
  StreamSource source_{};                     // guarded by control_mutex_
  int transcode_ = 0;                         // guarded by control_mutex_
  AudioEncodeParam encode_param_{};           // guarded by control_mutex_
  DeviceLostCallback device_lost_ = nullptr;  // guarded by control_mutex_
  QosData* qos_ = nullptr;                    // guarded by control_mutex_
  ZRRozidovQosData qos_ops_;
  int64_t last_qos_ms_ = 0;                   // guarded by control_mutex_

  std::mutex frame_mutex_;
  AudioCaptureParam capture_param_{};  // guarded by frame_mutex_ (written under both locks)
  void* ns_ = nullptr;                 // guarded by frame_mutex_
  bool ns_stereo_logged_ = false;      // guarded by frame_mutex_
  std::vector<uint8_t> frame_;         // guarded by frame_mutex_
  int level_count_ = 0;                // guarded by frame_mutex_
  double level_sums_[2] = {0, 0};      // guarded by frame_mutex_
};

// Installs the class as the factory of code AUDIO_SEND.
void InstallAudioSendStreamFactory(StreamManager* registry);

}  // namespace avcore::audio
