// SoundBlendRecv: the process-wide mixer of everything the local user hears
// from mixed remote audio streams. While at least one source is registered
// a 20 ms tick pulls one block from every source, adds the local playback
// blocks waiting in the receive-side PlaybackLoop, mixes them with a limiter
// into one mono block at the mix rate, hands it to echo cancellation as the
// far end and plays it on one audio render (streamID 501). Per source it
// offers the played block to the recording callbacks and reports the
// block's timestamp to the source (for the paired video).
//
// Thread-safety: every public member may be called from any thread except
// from inside a tick. Adding and removing sources, starting and stopping are
// serialised by the control lock; the tick runs on the tick source's thread
// and takes the source lock shared, then (after releasing it) the render
// lock. Stop waits for a running tick and holds no lock the tick takes.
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
#include "avcore/audio/audio_record_callback.h"
#include "avcore/audio/mixer_source.h"
#include "avcore/audio/record_taps.h"
#include "avcore/audio/tick_source.h"
#include "avcore/include/time_point.h"
#include "avcore/include/zr_media_render.h"

namespace avcore::audio {

class SoundBlendRecv {
 public:
  static constexpr int kRenderStreamID = 501;
  static constexpr uint32_t kTickMs = 20;

  // The process-wide mixer, made on first call (its tick size fixed then
  // from the mix rate); null when it cannot be made.
  static SoundBlendRecv* GetInstance();

  // A separate mixer (tests, benchmarks) of `samplesPerTick` samples.
  explicit SoundBlendRecv(int samplesPerTick);
  ~SoundBlendRecv();
  SoundBlendRecv(const SoundBlendRecv&) = delete;
  SoundBlendRecv& operator=(const SoundBlendRecv&) = delete;

  // Registers a started source; the first one starts the mixer. 0, -9971
  // (echo cancellation missing or refused), or the start's code.
  int AddSource(MixerSource* source);
  // Unregisters a source; the last one stops the mixer and clears the
  // record map. A source that was never added changes nothing: 0.
  int RemoveSource(MixerSource* source);

  // The render format (mix rate, 16, 1), also handed to echo cancellation.
  int SetAudioParam(int sampleRate, int bitsPerSample, int channels);
  // Keeps the playback device's name; switches a running render to it.
  // 0, -10001 empty name, -10000 / -9987 the new render failed.
  int SetAudioRender(const char* device);
  int SetDeviceLostCallback(int user, DeviceLostCallback callback);
  int SetTimePointCallback(TimePointCallback callback);
  int AddAudioRecordCallback(const char* key, AudioRecordCallback* callback);
  int RemoveAudioRecordCallback(const char* key);

  // Where ticks come from at the next start (default: the timer queue). The
  // source must outlive its use.
  void SetTickSource(TickSource* source);

  // One tick (the tick source calls it; benchmarks call it directly).
  void DoAudioPush();

  int samples_per_tick() const { return samples_per_tick_; }
  int source_count();
  bool started();

 private:
  int Start();  // under control_mutex_
  int Stop();   // under control_mutex_
  int CreateRenderLocked();  // under render_mutex_
  void DestroyRenderLocked();                  // under render_mutex_
  void ReportTimePoint(int streamID, int64_t timestamp, int stage);

  const int samples_per_tick_;

  std::mutex control_mutex_;       // serialises add, remove, start, stop and device switches
  int source_count_ = 0;           // guarded by control_mutex_
  bool started_ = false;           // guarded by control_mutex_
  uint64_t tick_handle_ = 0;       // guarded by control_mutex_
  TickSource* tick_source_;        // guarded by control_mutex_
  std::string device_;             // guarded by control_mutex_

  std::shared_mutex source_mutex_;       // the source lock
  std::vector<MixerSource*> sources_;    // guarded by source_mutex_

  std::mutex render_mutex_;                // the render lock
  AudioRenderCreateParam render_param_{};  // guarded by render_mutex_
  IZRMediaRender* render_ = nullptr;       // guarded by render_mutex_
  bool render_enabled_ = true;             // guarded by render_mutex_

  std::atomic<DeviceLostCallback> device_lost_{nullptr};
  std::atomic<TimePointCallback> time_point_{nullptr};

  RecordTaps records_{"SoundBlendRecv"};  // the record lock is its lock

  // Tick-thread state, allocated at start (ticks never overlap).
  std::vector<int16_t> silence_;
  std::vector<int16_t> mix_;
  std::vector<MediaBufferPtr> blocks_;
  std::vector<MixInput> inputs_;
};

}  // namespace avcore::audio
