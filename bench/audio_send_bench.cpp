// 20 ms frames per second through the send mixer at 16 kHz with 1, 4 and
// 16 sources: mix with the limiter, encode through the codec hub's Speex
// plug-in, build the packet and hand it to a send callback (each frame is
// waited for, so the encoder's hand-off is included). In the same run the
// same frames go through the bare path: the same limiter, plain libspeex
// encoding and the packet writer on one thread. Counters: "mixer_fps",
// "plain_fps" and "ratio" (mixer over plain; 1.0 means no overhead).
#include <benchmark/benchmark.h>
#include <speex/speex.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "avcore/audio/audio_mix.h"
#include "avcore/audio/audio_packet.h"
#include "avcore/audio/sound_blend_send.h"
#include "avcore/audio/tick_source.h"
#include "avcore/core/framework.h"
#include "codec/hub/codec_hub.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> g_sent{0};
void OnSend(int, const uint8_t*, int) { g_sent.fetch_add(1, std::memory_order_release); }

class NoTicks final : public avcore::audio::TickSource {
 public:
  uint64_t Start(uint32_t, std::function<void()>) override { return 1; }
  bool Stop(uint64_t) override { return true; }
};

constexpr int kSamples = 320;  // 20 ms at 16 kHz
constexpr int kFramesPerRound = 50;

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
  void* speex = speex_encoder_init(&speex_wb_mode);
  spx_int32_t bitrate = 16000;
  speex_encoder_ctl(speex, SPEEX_SET_BITRATE, &bitrate);
  SpeexBits bits;
  speex_bits_init(&bits);
  std::vector<avcore::audio::MixInput> inputs;
  for (auto& f : frames) inputs.push_back({reinterpret_cast<const int16_t*>(f.data()), kSamples});
  std::vector<int16_t> mix(kSamples);
  std::vector<char> encoded(2000);
  std::vector<uint8_t> packet(avcore::audio::kAudioPacketBufferBytes);
  avcore::audio::AudioPacketFormat format{16000, 16, 1, 2};

  double mixerSeconds = 0, plainSeconds = 0;
  int64_t frameCount = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int n = 0; n < kFramesPerRound; ++n) {
      int64_t want = g_sent.load() + 1;
      for (int s = 0; s < sources; ++s) {
        int64_t ts = frameCount + n;
        std::memcpy(frames[static_cast<size_t>(s)].data() + kSamples * 2, &ts, 8);
        mixer.InputAudioFrame(401 + s, frames[static_cast<size_t>(s)].data(), kSamples * 2 + 8);
      }
      mixer.DoAudioFetch();
      while (g_sent.load(std::memory_order_acquire) < want) std::this_thread::yield();
    }
    auto t1 = Clock::now();
    for (int n = 0; n < kFramesPerRound; ++n) {
      avcore::audio::MixBlocks(inputs.data(), static_cast<int>(inputs.size()), kSamples, mix.data());
      speex_bits_reset(&bits);
      speex_encode_int(speex, mix.data(), &bits);
      int bytes = speex_bits_write(&bits, encoded.data(), static_cast<int>(encoded.size()));
      int written = avcore::audio::WriteAudioPacket(reinterpret_cast<uint8_t*>(encoded.data()), bytes,
                                                    static_cast<uint64_t>(n), format, packet.data(),
                                                    static_cast<int>(packet.size()));
      benchmark::DoNotOptimize(written);
    }
    auto t2 = Clock::now();
    mixerSeconds += std::chrono::duration<double>(t1 - t0).count();
    plainSeconds += std::chrono::duration<double>(t2 - t1).count();
    frameCount += kFramesPerRound;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["mixer_fps"] = static_cast<double>(frameCount) / mixerSeconds;
  state.counters["plain_fps"] = static_cast<double>(frameCount) / plainSeconds;
  state.counters["ratio"] = plainSeconds / mixerSeconds;
  speex_bits_destroy(&bits);
  speex_encoder_destroy(speex);
  for (int s = 0; s < sources; ++s) mixer.RemoveSource(401 + s);
  mixer.UnRegisterFrameSendFunc(&OnSend);
}
BENCHMARK(BM_SendMixer16k)->Arg(1)->Arg(4)->Arg(16)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
