/*
 * Holds the process-wide stream settings behind accessor functions. Single values live in one
 * structure of atomics, while the buffer counts and the record starter share a mutex because
 * neither can be exchanged as a plain atomic value. Both holders are created on first use and
 * never deleted, so threads still running at process exit can read them.
 */
#include "avcore/core/exports/stream_settings.h"

#include <mutex>

namespace avcore {
namespace {

struct Guarded {
  std::mutex mutex;
  BufferCounts counts;                // guarded by mutex
  AudioRecordStarter recordStarter;   // guarded by mutex
};

Guarded& guarded() {
  static Guarded* made = new Guarded();
  return *made;
}

}  // namespace

StreamSettings& Settings() {
  static StreamSettings* made = new StreamSettings();
  return *made;
}

BufferCounts SoundBlendBufferCounts() {
  std::lock_guard<std::mutex> lock(guarded().mutex);
  return guarded().counts;
}

void SetSoundBlendBufferCounts(const BufferCounts& counts) {
  std::lock_guard<std::mutex> lock(guarded().mutex);
  guarded().counts = counts;
}

void ResetStreamSettings() {
  StreamSettings& s = Settings();
  s.echoTail = 0;
  s.liveSampleRate = 48000;
  s.audioWaitVideoMaxTime = 600;
  s.syncRegionLeft = 100;
  s.syncRegionRight = 100;
  s.mixSampleRate = 8000;
  s.denoiseOn = 1;
  s.denoiseLevel = 2;
  s.mosaicLevel = 10;
  s.decoderType = 0;
  s.eventCallback = nullptr;
  SetSoundBlendBufferCounts(BufferCounts{});
}

void VideoCodecOfEncoderType(int configured, int* codec, int* type) {
  // The row is the configured value and the columns are codec and type: 3 gives codec 2, type 7.
  static constexpr int kTable[][2] = {{0, 1}, {0, 5}, {2, 1}, {2, 7}, {3, 1}, {0, 7}, {2, 7}, {0, 9}, {0, 11}, {0, 13}};
  bool known = configured >= 0 && configured <= 9;
  *codec = known ? kTable[configured][0] : -1;
  *type = known ? kTable[configured][1] : -1;
}

void SetAudioRecordStarter(AudioRecordStarter starter) {
  std::lock_guard<std::mutex> lock(guarded().mutex);
  guarded().recordStarter = std::move(starter);
}

AudioRecordStarter GetAudioRecordStarter() {
  std::lock_guard<std::mutex> lock(guarded().mutex);
  // Returns a copy, so the caller runs it after the lock is released.
  return guarded().recordStarter;
}

}  // namespace avcore
