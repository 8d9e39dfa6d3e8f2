// 20 ms frames per second through the send mixer at 16 kHz with 1, 4 and
// 16 sources: mix with the limiter, encode through the codec hub's Speex
// plug-in, build the packet and hand it to a send callback (each frame is
// waited for, so the encoder's hand-off is included). In the same run the
// same frames go through the bare path, with the same shape: the same
// limiter on the calling thread, then one hand-off to a worker thread that
// encodes with plain libspeex and writes the packet, waited for each frame.
// Both sides pay one thread hand-off a frame, and both wait for it asleep.
// Counters: "mixer_fps", "plain_fps" and "ratio" (plain time over mixer
// time; 1.0 means no overhead), which on a loaded machine mostly measure
// how soon a woken thread runs; and what the paths cost, the process's CPU
// per frame on each side, "mixer_cpu_us" and "plain_cpu_us", with
// "cpu_ratio" (mixer over plain; 1.0 means no overhead).
#include <benchmark/benchmark.h>
#include <speex/speex.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "avcore/audio/audio_mix.h"
#include "avcore/audio/audio_packet.h"
#include "avcore/audio/sound_blend_send.h"
#include "avcore/audio/tick_source.h"
#include "avcore/core/framework.h"
#include "bench/process_cpu.h"
#include "codec/hub/codec_hub.h"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_sent_mutex;
std::condition_variable g_sent_changed;
int64_t g_sent = 0;  // guarded by g_sent_mutex
void OnSend(int, const uint8_t*, int) {
  std::lock_guard<std::mutex> lock(g_sent_mutex);
  ++g_sent;
  g_sent_changed.notify_all();
}
int64_t Sent() {
  std::lock_guard<std::mutex> lock(g_sent_mutex);
  return g_sent;
}
void WaitSent(int64_t count) {
  std::unique_lock<std::mutex> lock(g_sent_mutex);
  g_sent_changed.wait(lock, [&] { return g_sent >= count; });
}

class NoTicks final : public avcore::audio::TickSource {
 public:
  uint64_t Start(uint32_t, std::function<void()>) override { return 1; }
  bool Stop(uint64_t) override { return true; }
};

constexpr int kSamples = 320;  // 20 ms at 16 kHz
constexpr int kFramesPerRound = 50;

// The bare path's encoder: plain libspeex and the packet writer on a
// thread of its own, handed one mixed block at a time.
class PlainEncoder {
 public:
  PlainEncoder() : thread_([this] { Run(); }) {
    speex_ = speex_encoder_init(&speex_wb_mode);
    spx_int32_t bitrate = 16000;
    speex_encoder_ctl(speex_, SPEEX_SET_BITRATE, &bitrate);
    speex_bits_init(&bits_);
  }
  ~PlainEncoder() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
    speex_bits_destroy(&bits_);
    speex_encoder_destroy(speex_);
  }
  // Encodes `block` into one packet and returns when it is written.
  void Encode(std::vector<int16_t>* block, uint64_t ts) {
    std::unique_lock<std::mutex> lock(mutex_);
    block_ = block;
    ts_ = ts;
    changed_.notify_all();
    changed_.wait(lock, [&] { return block_ == nullptr; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || block_ != nullptr; });
      if (stop_) return;
      speex_bits_reset(&bits_);
      speex_encode_int(speex_, block_->data(), &bits_);
      int bytes = speex_bits_write(&bits_, encoded_.data(), static_cast<int>(encoded_.size()));
      int written = avcore::audio::WriteAudioPacket(reinterpret_cast<uint8_t*>(encoded_.data()), bytes, ts_,
                                                    format_, packet_.data(), static_cast<int>(packet_.size()));
      benchmark::DoNotOptimize(written);
      block_ = nullptr;
      changed_.notify_all();
    }
  }

  void* speex_ = nullptr;
  SpeexBits bits_{};
  std::vector<char> encoded_ = std::vector<char>(2000);
  std::vector<uint8_t> packet_ = std::vector<uint8_t>(avcore::audio::kAudioPacketBufferBytes);
  const avcore::audio::AudioPacketFormat format_{16000, 16, 1, 2};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int16_t>* block_ = nullptr;  // guarded by mutex_
  uint64_t ts_ = 0;                        // guarded by mutex_
  bool stop_ = false;                      // guarded by mutex_
  std::thread thread_;
};

std::vector<std::vector<uint8_t>> MakeFrames(int sources) {
  std::vector<std::vector<uint8_t>> frames;
  for (int s = 0; s < sources; ++s) {
    std::vector<uint8_t> f(kSamples * 2 + 8);
    auto* p = reinterpret_cast<int16_t*>(f.data());
    for (int i = 0; i < kSamples; ++i) p[i] = static_cast<int16_t>(6000 * std::sin(0.07 * (s + 1) * i));
    frames.push_back(std::move(f));
  }
  return frames;
}

void BM_SendMixer16k(benchmark::State& state) {
  static bool entered = (EnterCodec(), true);
  (void)entered;
  avcore::Switches().enableAEC = 0;
  const int sources = static_cast<int>(state.range(0));
  NoTicks ticks;
  avcore::audio::SoundBlendSend mixer;
  mixer.SetTickSource(&ticks);
  AudioEncodeParam enc{16000, 1, 16, 16000, 2};
  mixer.SetAudioEncodeParam(&enc);
  mixer.RegisterFrameSendFunc(&OnSend);
  for (int s = 0; s < sources; ++s) mixer.AddSource(401 + s);
  auto frames = MakeFrames(sources);

  // The bare path.
  PlainEncoder plain;
  std::vector<avcore::audio::MixInput> inputs;
  for (auto& f : frames) inputs.push_back({reinterpret_cast<const int16_t*>(f.data()), kSamples});
  std::vector<int16_t> mix(kSamples);

  double mixerSeconds = 0, plainSeconds = 0, mixerCpuMs = 0, plainCpuMs = 0;
  int64_t frameCount = 0;
  for (auto _ : state) {
    const double c0 = benchx::process_cpu_ms();
    auto t0 = Clock::now();
    for (int n = 0; n < kFramesPerRound; ++n) {
      int64_t want = Sent() + 1;
      for (int s = 0; s < sources; ++s) {
        int64_t ts = frameCount + n;
        std::memcpy(frames[static_cast<size_t>(s)].data() + kSamples * 2, &ts, 8);
        mixer.InputAudioFrame(401 + s, frames[static_cast<size_t>(s)].data(), kSamples * 2 + 8);
      }
      mixer.DoAudioFetch();
      WaitSent(want);
    }
    auto t1 = Clock::now();
    const double c1 = benchx::process_cpu_ms();
    for (int n = 0; n < kFramesPerRound; ++n) {
      avcore::audio::MixBlocks(inputs.data(), static_cast<int>(inputs.size()), kSamples, mix.data());
      plain.Encode(&mix, static_cast<uint64_t>(n));
    }
    auto t2 = Clock::now();
    const double c2 = benchx::process_cpu_ms();
    mixerCpuMs += c1 - c0;
    plainCpuMs += c2 - c1;
    mixerSeconds += std::chrono::duration<double>(t1 - t0).count();
    plainSeconds += std::chrono::duration<double>(t2 - t1).count();
    frameCount += kFramesPerRound;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["mixer_fps"] = static_cast<double>(frameCount) / mixerSeconds;
  state.counters["plain_fps"] = static_cast<double>(frameCount) / plainSeconds;
  state.counters["ratio"] = plainSeconds / mixerSeconds;
  state.counters["mixer_cpu_us"] = mixerCpuMs * 1000.0 / static_cast<double>(frameCount);
  state.counters["plain_cpu_us"] = plainCpuMs * 1000.0 / static_cast<double>(frameCount);
  state.counters["cpu_ratio"] = plainCpuMs > 0 ? mixerCpuMs / plainCpuMs : 0;
  for (int s = 0; s < sources; ++s) mixer.RemoveSource(401 + s);
  mixer.UnRegisterFrameSendFunc(&OnSend);
}
BENCHMARK(BM_SendMixer16k)->Arg(1)->Arg(4)->Arg(16)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
