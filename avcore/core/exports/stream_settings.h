// The process-wide values that the stream exports set and the stream
// classes read: echo tail, live sample rate, mixing and pacing values, noise
// suppression, mosaic level, decoder choice, the framework event callback,
// and the seam to the audio record manager.
//
// Thread-safety: plain atomic values, read by stream threads without a lock;
// the three mixed-receive buffer counts change together under one mutex.
#pragma once

#include <atomic>
#include <functional>

#include "avcore/include/avcore_audio_settings.h"
#include "avcore/include/avcore_video_settings.h"

namespace avcore {

struct BufferCounts {
  int maxCount = 25;
  int vadStart = 15;
  int vadStop = 9;
};

struct StreamSettings {
  std::atomic<int> echoTail{0};
  std::atomic<int> liveSampleRate{48000};  // set by CreateStream of a live stream
  std::atomic<int> audioWaitVideoMaxTime{600};
  std::atomic<int> syncRegionLeft{100};
  std::atomic<int> syncRegionRight{100};
  std::atomic<int> mixSampleRate{8000};
  std::atomic<int> denoiseOn{1};
  std::atomic<int> denoiseLevel{2};
  std::atomic<int> mosaicLevel{10};
  std::atomic<int> decoderType{0};
  std::atomic<FrameworkEventCallback> eventCallback{nullptr};
};

StreamSettings& Settings();

BufferCounts SoundBlendBufferCounts();
void SetSoundBlendBufferCounts(const BufferCounts& counts);

// The codec (0 H.264, 2 HEVC, 3 KP) and encoder type index that a configured
// "EncoderType" selects; -1, -1 for a value outside 0-9 (no configuration).
void VideoCodecOfEncoderType(int configured, int* codec, int* type);

// Puts every value back to its starting value (tests).
void ResetStreamSettings();

// The audio record manager's entry for one job (installed by the audio
// pipeline); without one RecordAudioAsyn answers -1.
using AudioRecordStarter = std::function<int(const AudioRecordParam* items, int count, const char* key)>;
void SetAudioRecordStarter(AudioRecordStarter starter);
AudioRecordStarter GetAudioRecordStarter();

}  // namespace avcore
