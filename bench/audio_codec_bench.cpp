// Audio decoding speed on one core: the AAC and G.711 decoder engines run
// on the benchmark's thread (no worker, no queue), frame after frame.
// Reports decoded samples (per channel) per second.
#include <benchmark/benchmark.h>

#include <vector>

#include "aac_decode.h"
#include "adts_stream.h"
#include "audio_engine.h"
#include "codec/codec_types.h"
#include "g711_codec.h"

namespace {

// Swallows log output, so that printing does not disturb the timing.
int discard(const char*, ...) { return 0; }

// The logger is static, so the reference stays good for engines that are still using it after this
// call.
codec::CodecLogger& quiet_log() {
  static codec::CodecLogger log;
  log.set_writers(discard, discard, discard, discard);
  return log;
}

class CountingOutput : public audiocodec::FrameOutput {
 public:
  // Only the byte count is kept; the samples rate is worked out from it at the end.
  void deliver(const uint8_t*, int32_t length, uint64_t) override { bytes += length; }
  int64_t bytes = 0;
};

// Opens the engine, feeds it the frames in a circle for as long as the benchmark runs, then shuts
// it down. The list of frames must not be empty, since the index wraps by its size.
void run(benchmark::State& state, audiocodec::AudioEngine& engine, AudioCodecParam param,
         const std::vector<std::vector<uint8_t>>& frames) {
  audiocodec::EngineSetup setup;
  if (engine.open(param, setup) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  CountingOutput out;
  audiocodec::QueuedFrame item;
  size_t next = 0;
  for (auto _ : state) {
    const auto& frame = frames[next];
    next = (next + 1) % frames.size();
    // The copy into the item is inside the timed loop and counts towards the result.
    item.data.assign(frame.begin(), frame.end());
    item.length = int32_t(frame.size());
    engine.process(item, out);
  }
  engine.worker_end();
  engine.close();
  // Two bytes make a sample, so 4096 bytes of stereo output count as 1024 samples per channel; the
  // rate flag divides the total by the measured time.
  state.counters["samples/s"] = benchmark::Counter(
      double(out.bytes) / 2 / param.channels, benchmark::Counter::kIsRate);
}

void BM_AacDecode(benchmark::State& state) {
  const int rate = int(state.range(0)), channels = int(state.range(1));
  auto frames = aac_test::fixture(rate, channels);
  auto engine = aacplug::make_aac_decoder(quiet_log());
  run(state, *engine, {codec::kTypeAac, rate, channels, 16, 0}, frames);
}
BENCHMARK(BM_AacDecode)->Args({16000, 1})->Args({48000, 2});

void BM_G711Decode(benchmark::State& state) {
  const int rate = int(state.range(0));
  // Fifty frames of 20 ms, one byte per sample: 160 bytes each at 8000 Hz, 320 at 16000 Hz.
  std::vector<std::vector<uint8_t>> frames(50, std::vector<uint8_t>(size_t(rate / 50)));
  // A fixed pattern that wraps at 256 gives varied bytes and the same input on every run.
  for (size_t f = 0; f < frames.size(); ++f)
    for (size_t i = 0; i < frames[f].size(); ++i) frames[f][i] = uint8_t(f * 31 + i * 7);
  auto engine = g711plug::make_g711_decoder(quiet_log());
  run(state, *engine, {codec::kTypeAlaw, rate, 1, 16, 0}, frames);
}
BENCHMARK(BM_G711Decode)->Arg(8000)->Arg(16000);

}  // namespace

BENCHMARK_MAIN();
