// AecModel: the echo canceller's state. It holds the WebRTC echo canceller
// (the AudioProcessing module's echo-cancellation stage, high suppression)
// and a noise-suppression module that only has to exist for the model to
// count as open, the ring of played frames, and the echo-delay measurement:
// the first five far frames after a send-side open are replaced by the probe
// tones, the first 30 near frames are recorded, and the delay found in them
// (echo_delay.h) aligns the played history with the captured audio.
//
// Frames are 20 ms of 16-bit mono (`frameBytes`). The ring holds 30 frames.
//
// Thread-safety: the model lock guards the WebRTC modules; everything else
// is guarded by the caller (EchoCancellation's echo lock). Lock order: echo
// lock, then model lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace webrtc {
class AudioProcessing;
}

namespace avcore::audio {

class AecModel {
 public:
  enum class Side { kSend, kRecv };
  static constexpr int kRingFrames = 30;
  static constexpr int kProbeFrames = 5;

  explicit AecModel(int frameBytes);
  ~AecModel();
  AecModel(const AecModel&) = delete;
  AecModel& operator=(const AecModel&) = delete;

  // Counts an open of `side` at `sampleRate`; a send-side open restarts the
  // delay measurement. With both sides open, makes the WebRTC modules if
  // missing. 0, or -9975 (bad rate, module failure; the count stays).
  int AecOpen(Side side, int sampleRate);
  // Counts a close; when either side has no open left, frees the modules. 0.
  int AecClose(Side side);
  // Both modules exist.
  bool IsOpen();

  // Records a near frame during the measurement, else writes a played frame
  // into the ring. -10001 for bad data or a length other than the frame.
  int WriteBuffer(const uint8_t* data, int length);
  // The played frame aligned with the next near frame, or null without a
  // buffer; advances the read position while behind the writer.
  const uint8_t* ReadBuffer();
  // Measures the delay in the 30 recorded frames (also written to "di.pcm"
  // in the working directory), then ApplyDelay. -10001 without a buffer.
  int AecDelay();
  // Takes a detector result: negative means 100 ms; at 16000 Hz the result
  // is halved. Clears the ring, ends the measurement and sets the shift.
  void ApplyDelay(int parsed);
  // Cleans `near` in place against `far` (both `lengthBytes` of 20 ms).
  // 0; -10001 bad arguments; -9972 a WebRTC failure. Other rates than 8000
  // and 16000 Hz, or a closed model, leave the block unchanged.
  int ZRAecGetCleanNearend(int16_t* near, const int16_t* far, int sampleRate, int lengthBytes);

  int frame_bytes() const { return frame_bytes_; }
  int sample_rate() const { return sample_rate_; }
  int far_probe_count() const { return far_probe_count_; }
  void count_far_probe() { --far_probe_count_; }
  int near_record_count() const { return near_record_count_; }
  int delay_ms() const { return delay_ms_; }
  int shift_ms() const { return shift_ms_; }
  // Restarts the ring positions at a measurement's start.
  void ResetWrite() { write_pos_ = 0, write_count_ = 0; }
  void ResetRead() { read_pos_ = 0, read_count_ = 0; }

 private:
  void FreeModules();  // under model_mutex_

  const int frame_bytes_;
  int sample_rate_ = 0;
  int send_opens_ = 0;
  int recv_opens_ = 0;
  std::vector<uint8_t> played_;
  int read_pos_ = 0, write_pos_ = 0;
  int read_count_ = 0, write_count_ = 0;
  int far_probe_count_ = kProbeFrames;
  int near_record_count_ = kRingFrames;
  int delay_ms_ = 0;
  int shift_ms_ = 0;
  int shift_bytes_ = 0;

  std::mutex model_mutex_;
  std::unique_ptr<webrtc::AudioProcessing> aec_;  // guarded by model_mutex_
  std::unique_ptr<webrtc::AudioProcessing> ns_;   // guarded by model_mutex_
};

}  // namespace avcore::audio
