// CPU time of one 20 ms receive-mixer tick at 16 kHz with 1, 4 and 16
// sources, each handing a block every tick. The "budget_share" counter is
// the tick's CPU time as a share of the 20 ms between ticks (shown with a
// unit prefix: 100u is 0.0001, i.e. 0.01 %). A source's pull is a copy from
// its pool, as a stream's is.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "avcore/audio/audio_block.h"
#include "avcore/audio/mixer_source.h"
#include "avcore/audio/sound_blend_recv.h"
#include "avcore/core/media_buffer.h"

using namespace avcore;

namespace {

using avcore::audio::MixerSource;

class ToneSource final : public MixerSource {
 public:
  ToneSource(int id, int samples) : id_(id), samples_(samples), tone_(static_cast<size_t>(samples)) {
    for (int i = 0; i < samples; ++i) tone_[static_cast<size_t>(i)] = static_cast<int16_t>(12000 * std::sin(0.05 * (id + 1) * i));
  }
  MediaBufferPtr GetAudioData() override {
    MediaBufferPtr block = pool_.GetBuffer(avcore::audio::kBlockCapacity);
    auto* pcm = reinterpret_cast<int16_t*>(block->GetData());
    std::memcpy(pcm, tone_.data(), tone_.size() * sizeof(int16_t));
    block->SetLength(samples_ * 2 + avcore::audio::kBlockTrailerBytes);
    avcore::audio::SetBlockInfo(block.get(), ts_, true);
    ts_ += 20;
    return block;
  }
  MediaBufferPtr GetAudioDataAt(int64_t, int64_t, int64_t* droppedUntil) override {
    *droppedUntil = RecordClock::kUnset;
    return GetAudioData();
  }
  int64_t HeadTime() override { return ts_; }
  int GetStreamID() const override { return id_; }
  void SetAudioTime(int64_t) override {}
  void DropHeld() override {}

 private:
  int id_;
  int samples_;
  std::vector<int16_t> tone_;
  int64_t ts_ = 0;
  MediaBufferPool pool_;
};

// A tick source that never ticks: the benchmark calls the tick itself.
class NoTicks final : public avcore::audio::TickSource {
 public:
  uint64_t Start(uint32_t, std::function<void()>) override { return 1; }
  bool Stop(uint64_t) override { return true; }
};

void BM_MixTick16k(benchmark::State& state) {
  const int sources = static_cast<int>(state.range(0));
  NoTicks ticks;
  avcore::audio::SoundBlendRecv mixer(320);
  mixer.SetTickSource(&ticks);
  std::vector<std::unique_ptr<ToneSource>> list;
  for (int i = 0; i < sources; ++i) {
    list.push_back(std::make_unique<ToneSource>(501 + i, 320));
    mixer.AddSource(list.back().get());
  }
  for (auto _ : state) mixer.DoAudioPush();
  state.counters["budget_share"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.020, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  for (auto& source : list) mixer.RemoveSource(source.get());
}
BENCHMARK(BM_MixTick16k)->Arg(1)->Arg(4)->Arg(16)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
