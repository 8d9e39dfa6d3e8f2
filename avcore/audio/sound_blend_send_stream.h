// SoundBlendSendStream: a local audio stream in mixed mode (identifiers
// 401-500). It owns a capture plug-in object and takes its 20 ms frames of
// 16-bit mono PCM at the mix rate (each followed by its 8-byte timestamp):
// offers them raw to the recording callbacks (kind 0), suppresses their
// noise (AudioFx), reports their level, loops them to a local playback
// device after SetToPlayBack, forwards them to live streams and hands them
// to the process-wide send mixer, which encodes one packet stream for all
// mixed streams. Send callbacks and the encode format are the mixer's.
//
// Thread-safety: API operations may come from any thread and are
// serialised by the control lock; OnMediaFrame runs on the capture thread
// and takes only the frame, record and live locks, and reads the flags
// and callbacks atomically. Stop and destruction wait for the capture
// thread (the capture is stopped before the stream lets go of it).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "avcore/audio/audio_record_callback.h"
#include "avcore/audio/audio_record_source.h"
#include "avcore/audio/live_targets.h"
#include "avcore/audio/local_capture.h"
#include "avcore/audio/record_taps.h"
#include "avcore/core/qos_data.h"
#include "avcore/core/stream.h"

namespace avcore {
class StreamManager;
}

namespace avcore::audio {

class SoundBlendSend;

class SoundBlendSendStream final : public IIStream, public IZRMediaCallback, public AudioRecordSource {
 public:
  // `mixer` null: the process-wide send mixer.
  explicit SoundBlendSendStream(SoundBlendSend* mixer = nullptr, CaptureOps ops = DefaultCaptureOps());
  ~SoundBlendSendStream() override;
  SoundBlendSendStream(const SoundBlendSendStream&) = delete;
  SoundBlendSendStream& operator=(const SoundBlendSendStream&) = delete;

  // 0; -9977, -10000, -9975, -9990, -9989 or the mixer's code. The capture
  // is made for the source and format as they are set now (local_capture.h);
  // the mixer gets this stream's time-point callback only on success.
  int StartStream() override;
  // 0; -9989, -9974 or the mixer's code. A stream that does not run lets
  // go of a capture its failed start kept (0, or -9989 when its stop failed).
  int StopStream() override;
  void SetStreamID(int id) override;
  int GetStreamID() const override { return stream_id_.load(); }
  int GetQos(StreamQosInfo* info, int encoderIndex) override;

  int SetSource(const StreamSource* source) override;
  int GetSource(StreamSource* source) override;
  int SetIsTranscode(int flag) override;
  int GetIsTranscode(int* flag) override;
  // 16 bits mono only; the rate becomes the mix rate (also in *param).
  int SetAudioCaptureParam(const AudioCaptureParam* param) override;
  int GetAudioCaptureParam(AudioCaptureParam* param) override;
  // 16 bits mono, codecID 0-5; stored as the mix rate with Speex (CNG when
  // the configuration asks for it) and handed to the send mixer.
  int SetAudioEncodeParam(const AudioEncodeParam* param) override;
  int GetAudioEncodeParam(AudioEncodeParam* param) override;
  int SetDeviceLostCallback(DeviceLostCallback callback) override;
  int RegisterFrameSendFunc(FrameSendFunc fn) override;
  int UnRegisterFrameSendFunc(FrameSendFunc fn) override;
  int RegisterFrameSendTypeFunc(FrameSendTypeFunc fn) override;
  int UnRegisterFrameSendTypeFunc(FrameSendTypeFunc fn) override;
  int RegisterLiveStreamID(int liveID) override;
  int UnRegisterLiveStreamID(int liveID) override;
  int SetTimeCallBack(TimePointCallback callback) override;
  int RegisterAudioDBCallback(AudioDBCallback callback) override;
  int SetIsSend(int send) override;
  // Plays this stream's captured audio on `device` through a mixed receive
  // stream (process-wide, replaced by every call) and mixes it into the
  // sent audio. 0, or 1 when that stream cannot be made, set or started.
  int SetToPlayBack(const char* device) override;

  // Recording taps by key (kinds 0 and 1; the send mixer keeps kind 1).
  // 0, or -1 for a null, empty or over-long key, a null callback or a
  // stream that does not run. A tap stays until removed; every stop gives
  // it the end marks of both kinds.
  int AddAudioRecordCallback(const char* key, AudioRecordCallback* callback) override;
  int RemoveAudioRecordCallback(const char* key) override;

  // Capture thread.
  void OnMediaFrame(int mediaSource, int mediaType, const uint8_t* data, int length) override;
  void OnMRMediaFrame(int, int, const uint8_t*, int) override {}

  bool running() const { return running_.load(); }
  bool has_noise_suppressor();

 private:
  SoundBlendSend* const mixer_;
  std::atomic<int> stream_id_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> send_{true};
  std::atomic<bool> playback_{false};
  std::atomic<TimePointCallback> time_point_{nullptr};
  std::atomic<AudioDBCallback> db_callback_{nullptr};

  std::mutex control_mutex_;
  LocalCapture capture_;                   // guarded by control_mutex_
  StreamSource source_{};                  // guarded by control_mutex_ (text pointer is the caller's)
  int transcode_ = 0;                      // guarded by control_mutex_
  AudioCaptureParam capture_param_{};      // guarded by control_mutex_
  AudioEncodeParam encode_param_{};        // guarded by control_mutex_
  DeviceLostCallback device_lost_ = nullptr;  // guarded by control_mutex_
  std::vector<FrameSendFunc> send_list_;      // guarded by control_mutex_
  std::vector<FrameSendTypeFunc> send_type_list_;  // guarded by control_mutex_
  QosData* qos_ = nullptr;                 // guarded by control_mutex_
  ZRRozidovQosData qos_ops_;
  int64_t last_qos_ms_ = 0;                // guarded by control_mutex_

  std::mutex frame_mutex_;
  void* ns_ = nullptr;                     // guarded by frame_mutex_
  std::vector<uint8_t> frame_;             // the suppressed copy; guarded by frame_mutex_
  int level_count_ = 0;                    // guarded by frame_mutex_
  double level_sum_ = 0;                   // guarded by frame_mutex_

  LiveTargets live_;

  RecordTaps records_{"SoundBlendSendStream"};
};

// Installs the class as the factory of code SOUND_BLEND_SEND.
void InstallSoundBlendSendStreamFactory(StreamManager* registry);

}  // namespace avcore::audio
