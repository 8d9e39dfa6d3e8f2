// AudioCodecShell: the IAudioCodec object every audio plug-in hands out.
// It runs one AudioEngine: checks and keeps the parameters, starts one
// worker thread per Init, queues copies of pushed frames for it, runs the
// encoder's gain control and noise suppression on its own copy of the
// samples, and calls the frame callback on the worker with each output and
// the timestamp of the input it came from.
//
// Init results: 0; -1 parameters refused; -2 the engine could not open;
// -4 the worker could not start; or the wrapper's init result. An Init on a
// running codec returns 0 and changes nothing. Release always returns 0;
// frames still waiting are freed, not converted. Parameters survive Release.
//
// Thread-safety: any thread may push while another controls the codec;
// Init, Release, SetCodecParam and GetCodecParam are serialised. The frame
// callback runs on the worker: Release, SetCodecParam and destruction wait
// for the worker and must not be called from inside the callback. Set the
// callback before Init.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agc_denoise.h"
#include "audio_engine.h"
#include "codec/audio_codec.h"
#include "codec/codec_logger.h"
#include "frame_queue.h"

namespace audiocodec {

class AudioCodecShell final : public IAudioCodec, private FrameOutput {
 public:
  // Longest push accepted, in bytes; longer pushes are refused as invalid.
  static constexpr int32_t kMaxPushBytes = 1 << 20;

  // `setting` is the gain-control record handed over for this codec (may be
  // null); the shell owns it and frees it on destruction. `log` must outlive
  // the shell.
  AudioCodecShell(std::unique_ptr<AudioEngine> engine, void* user,
                  std::unique_ptr<AgcDenoiseSetting> setting, const codec::CodecLogger& log);
  ~AudioCodecShell() override;

  int32_t Init(const AudioCodecParam* param) override;
  int32_t Release() override;
  int32_t SetCodecParam(const AudioCodecParam* param) override;
  int32_t GetCodecParam(AudioCodecParam* param) override;
  void PushAudioFrame(const ACodecBuffer* frame) override;
  void SetMediaCallback(AudioFrameCallback frame, intptr_t second) override;

  // Frames waiting for the worker (tests and reports).
  size_t waiting_frames() const { return queue_.waiting(); }
  const ZRAgcDenoise& agc() const { return agc_; }

 private:
  enum class State { released, running, stopping };

  int32_t init_locked(const AudioCodecParam* param);
  int32_t release_locked();
  int32_t check_param(const AudioCodecParam* param);
  void worker_main();
  void deliver(const uint8_t* data, int32_t length, uint64_t timestamp) override;
  std::string fn(const char* operation) const;

  const std::unique_ptr<AudioEngine> engine_;
  void* const user_;
  const codec::CodecLogger& log_;
  const bool encoder_;

  std::atomic<AudioFrameCallback> callback_{nullptr};
  std::atomic<intptr_t> callback_second_{0};

  std::mutex control_mutex_;  // serialises Init, Release and parameter calls
  AudioCodecParam param_{};   // guarded by control_mutex_
  bool initialised_ = false;  // guarded by control_mutex_
  std::thread worker_;        // guarded by control_mutex_
  bool agc_on_worker_ = false;  // set before the worker starts

  // Pushes hold push_mutex_ throughout, so Release can exclude them while it
  // tears down what they use.
  std::mutex push_mutex_;
  State state_ = State::released;        // guarded by push_mutex_
  int32_t frame_bytes_ = 0;              // guarded by push_mutex_
  int32_t bytes_per_second_ = 0;         // guarded by push_mutex_
  bool agc_started_ = false;             // guarded by push_mutex_
  bool agc_on_push_ = false;             // guarded by push_mutex_
  std::vector<int16_t> push_copy_;       // guarded by push_mutex_
  bool overflow_logged_ = false;         // guarded by push_mutex_
  ZRAgcDenoise agc_;  // push side under push_mutex_, or worker side

  FrameQueue queue_;
};

}  // namespace audiocodec
