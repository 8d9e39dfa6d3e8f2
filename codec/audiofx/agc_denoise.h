// ZRAgcDenoise: noise suppression then automatic gain control over 16-bit
// PCM before an audio encoder compresses it, built on the public
// webrtc::AudioProcessing module of webrtc-audio-processing 0.3 (one module
// per stage: the suppressor, then the gain control in adaptive-digital mode
// with the record's target level and compression gain, limiter off).
//
// Each wrapper owns exactly one AgcDenoiseSetting record: the one the hub
// handed to the plug-in for the codec that holds this wrapper. The record's
// switches choose the stages; init() writes its frame size and sample rate
// and fills its two handle fields; destroy() frees the handles. The record
// is deleted with the wrapper.
//
// Processing always works on whole 20 ms blocks of the caller's own copy of
// the samples (all channels, interleaved). Rates 8000, 16000, 32000 and
// 48000 Hz with one or two channels are served; a stage that cannot be made
// only switches itself off.
//
// Thread-safety: none. One wrapper belongs to one codec, which serialises
// init, process and destroy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/audio_codec.h"
#include "codec/codec_logger.h"

class ZRAgcDenoise {
 public:
  // Takes ownership of `setting` (may be null: then every call is a no-op).
  // `log` must outlive the wrapper.
  ZRAgcDenoise(std::unique_ptr<AgcDenoiseSetting> setting, const codec::CodecLogger& log);
  ZRAgcDenoise(const ZRAgcDenoise&) = delete;
  ZRAgcDenoise& operator=(const ZRAgcDenoise&) = delete;
  ~ZRAgcDenoise();  // destroy(), then deletes the record

  // `frame_size` is the 16-bit sample count of 20 ms over all channels.
  // 0 on success (also when a stage could not be made: it stays off); -1
  // for a frame size or sample rate of 0 or less, or a frame size that is
  // not 20 ms of one or two channels, leaving the record unchanged. Handles
  // of an earlier init are destroyed first.
  int32_t init(int32_t frame_size, int32_t sample_rate);

  // Runs the stages that are on over exactly one 20 ms block (frame_size
  // samples) in place. Always 0; library failures are only logged.
  int32_t process(int16_t* block);

  // Runs process() over `count` samples: whole blocks in place, and a final
  // shorter part through a zero-padded block, so no stage ever sees less
  // than 20 ms. Does nothing before init() or without active stages.
  void process_samples(int16_t* samples, size_t count);

  // Frees both handles and clears the record's handle fields.
  void destroy();

  // True when init() made at least one handle.
  bool active() const;
  // The owned record; null when none was handed over.
  const AgcDenoiseSetting* setting() const { return setting_.get(); }

 private:
  std::unique_ptr<AgcDenoiseSetting> setting_;
  const codec::CodecLogger& log_;
  int32_t channels_ = 0;
  std::unique_ptr<int16_t[]> pad_block_;  // one block, for short tails
};
