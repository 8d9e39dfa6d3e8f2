/*
 * Loads a whole WAV file, queues it on one sink and reports when it has been played. Start() does
 * its work in order: file, connection, sink, stream, data, then the drain notice that later calls
 * Finished() on the connection's thread. Stop() must shut that thread's work down without waiting
 * for it while holding the mutex it needs. A global pointer behind its own mutex holds the current
 * test.
 */
#include "avcore/core/devices/audio_render_test.h"

#include <memory>
#include <mutex>
#include <new>

#include "avcore/core/devices/wav_file.h"
#include "avcore/tracelog/trace_log.h"
#include "platform/pulse_stream.h"

namespace avcore {

namespace {

constexpr uint32_t kLatencyMs = 200;
constexpr const char* kFinishedText = "音频播放结束";

class AudioRenderTest {
 public:
  AudioRenderTest(AudioRenderFinishCallback callback, void* context) : callback_(callback), context_(context) {}
  ~AudioRenderTest() { Stop(); }

  int Start(const char* deviceName, const char* wavPath) {
    WavPcm wav;
    std::string why;
    switch (ReadWavFile(wavPath, &wav, &why)) {
      case WavResult::kOk: break;
      case WavResult::kCannotOpen:
        LogError("[Device] : StartAudioRenderTest cannot open %s", wavPath);
        return 1;
      case WavResult::kNoMemory: return 3;
      case WavResult::kMalformed:
      case WavResult::kEmpty:
        LogError("[Device] : StartAudioRenderTest refuses %s: %s", wavPath, why.c_str());
        return 2;
    }
    plat::Error error;
    pulse_ = plat::PulseContext::connect("AvCore render test", &error);
    std::vector<plat::PulseSinkInfo> sinks;
    if (!pulse_ || !pulse_->list_sinks(&sinks, &error)) {
      LogError("[Device] : StartAudioRenderTest cannot list the devices: %s", error.message.c_str());
      return 5;
    }
    if (sinks.empty()) return 4;
    const plat::PulseSinkInfo* sink = nullptr;
    // The first sink whose description contains the name is taken. No sinks at all has given 4
    // above; no match gives 7.
    for (const plat::PulseSinkInfo& s : sinks)
      if (s.description.find(deviceName) != std::string::npos) {
        sink = &s;
        break;
      }
    if (sink == nullptr) {
      LogError("[Device] : StartAudioRenderTest no device %s", deviceName);
      return 7;
    }
    plat::PulseFormat format;
    pulse_sample_for_bits(wav.bitsPerSample, &format.sample);
    format.rate = wav.sampleRate;
    format.channels = wav.channels;
    playback_ = plat::PulsePlayback::open(*pulse_, "AvCore render test", sink->name.c_str(), format, kLatencyMs,
                                          kLatencyMs, plat::PulsePlayback::Moves::forbidden, &error);
    if (!playback_) {
      LogError("[Device] : StartAudioRenderTest cannot open %s: %s", sink->name.c_str(), error.message.c_str());
      return 6;
    }
    // The notice is asked for after all the data has been queued, so that it stands for the end of
    // the whole file.
    if (!playback_->write(wav.data.data(), wav.data.size(), &error) ||
        !playback_->notify_drained([this] { Finished(); }, &error)) {
      LogError("[Device] : StartAudioRenderTest cannot queue the data: %s", error.message.c_str());
      return 9;
    }
    return 0;
  }

  // The flag is set under the lock but the stream is closed outside it: Finished() may be waiting
  // for mutex_ on the connection's thread, and closing waits for that thread. A notice that gets
  // the lock after the flag is set returns without calling the host.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    if (playback_ || pulse_) LogMessage("waveOutReset");
    // The stream was opened on the connection, so it has to go first.
    playback_.reset();  // cancels the drain notice
    pulse_.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
  }

 private:
  // On the connection's thread.
  void Finished() {
    // Held during the host's callback, so a Stop() on another thread waits at its first lock until
    // the callback has returned.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    if (callback_ != nullptr) callback_(0, kFinishedText, context_);
    LogMessage("NotifyPlayfinish");
  }

  AudioRenderFinishCallback callback_;
  void* context_;
  std::mutex mutex_;
  bool stopping_ = false;  // guarded by mutex_
  std::unique_ptr<plat::PulseContext> pulse_;
  std::unique_ptr<plat::PulsePlayback> playback_;
};

std::mutex g_mutex;
std::unique_ptr<AudioRenderTest> g_test;  // guarded by g_mutex

}  // namespace

int StartRenderTest(const char* deviceName, const char* wavPath, AudioRenderFinishCallback callback, void* context) {
  if (deviceName == nullptr || deviceName[0] == '\0') return 1;
  if (wavPath == nullptr || wavPath[0] == '\0') return 2;
  std::lock_guard<std::mutex> lock(g_mutex);
  // The previous test ends before the new one is tried, so a failed start leaves no test running.
  // The argument checks above come earlier and do not disturb it.
  g_test.reset();
  auto test = std::unique_ptr<AudioRenderTest>(new (std::nothrow) AudioRenderTest(callback, context));
  if (!test) return -1;
  int result = test->Start(deviceName, wavPath);
  // Moving the pointer leaves the object where it is, so the `this` held by the drain notice stays
  // valid, even if the notice comes before this line.
  if (result == 0) g_test = std::move(test);
  return result;
}

int StopRenderTest() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_test.reset();
  return 0;
}

}  // namespace avcore
