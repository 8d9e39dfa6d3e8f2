// The video mixer with 20 tiles on a 1280 x 720 canvas at 25 fps:
//   BM_Compose20Tiles     CPU time of one composed picture (gather, hide,
//                         scale 20 sources, borders, labels), on this thread;
//   BM_Mixer20TilesAt25   the running mixer fed by 20 live sources for 10 s:
//                         the average period between pictures handed to the
//                         sink (target 40 ms) and the mixing thread's CPU
//                         time per picture.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recording/blend/frame_blend_impl.h"

namespace {

// Lays out a blender's 20 tiles, feeds them synthetic pictures and measures the composing. The
// first benchmark calls ComposeOnce itself without starting the mixer, so the work is timed on the
// benchmark's own thread. The second starts the mixer beside a feeder thread and takes its figures
// from what the sink recorded. Both call Layout before PushAll, because the pushed frames carry
// the stream ids 1 to 20 that Layout registers.
constexpr int kW = 1280, kH = 720, kTiles = 20, kSrcW = 320, kSrcH = 180;

// The clock is the calling thread's own, so two readings may be subtracted only if the same thread
// took both.
double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

// At 3/2 bytes a pixel a picture takes 320 x 180 x 3 / 2 = 86,400 bytes. The seed shifts the
// pattern by 13, so the 20 sources differ.
std::vector<uint8_t> Source(int seed) {
  std::vector<uint8_t> data(size_t(kSrcW) * kSrcH * 3 / 2);
  for (size_t k = 0; k < data.size(); ++k) data[k] = uint8_t(k * 7 + size_t(seed) * 13);
  return data;
}

// 20 tiles of 256 x 144 in a 5 x 4 grid, with names and a 2-pixel border.
void Layout(frameblend::FrameBlend& blend) {
  BlendParam p{25, kW, kH, 2, 0x30A0FF00};
  blend.FrameBlendInit(&p);
  std::vector<VideoStreamInfo> tiles(kTiles);
  for (int k = 0; k < kTiles; ++k) {
    VideoStreamInfo& t = tiles[size_t(k)];
    t.fps = 25;
    t.srcWidth = kSrcW;
    t.srcHeight = kSrcH;
    t.width = kW / 5;
    t.height = kH / 4;
    // Tiles fill the grid row by row: k = 7 is column 2 of row 1, at (512, 144).
    t.xPos = (k % 5) * t.width;
    t.yPos = (k / 5) * t.height;
    t.keepAspect = k % 2;
    t.streamID = k + 1;
    std::snprintf(t.label, sizeof t.label, "participant %d", k + 1);
  }
  BlendStreamList list{kTiles, tiles.data()};
  blend.UpdateVideoStreamInfo(&list);
}

void PushAll(frameblend::FrameBlend& blend, const std::vector<std::vector<uint8_t>>& sources, int64_t ts) {
  for (int k = 0; k < kTiles; ++k) {
    BlendFrame f{25, kSrcW, kSrcH, k + 1, int32_t(sources[size_t(k)].size()), ts, 0, sources[size_t(k)].data()};
    blend.PushFrame(&f);
  }
}

void BM_Compose20Tiles(benchmark::State& state) {
  frameblend::FrameBlend blend;
  Layout(blend);
  std::vector<std::vector<uint8_t>> sources;
  for (int k = 0; k < kTiles; ++k) sources.push_back(Source(k));
  std::vector<uint8_t> canvas(size_t(kW) * kH * 3 / 2);
  int64_t ts = 0;
  for (auto _ : state) {
    // Handing over the sources is kept out of the timing, which then covers ComposeOnce alone.
    state.PauseTiming();
    PushAll(blend, sources, ts += 40);
    state.ResumeTiming();
    benchmark::DoNotOptimize(blend.ComposeOnce(canvas.data()));
  }
  state.counters["pictures_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

struct PeriodSink : IMediaCallback {
  std::mutex mutex;
  std::vector<int64_t> stamps;
  double firstCpu = 0, lastCpu = 0;
  void OnMediaFrame(int32_t, int32_t, const uint8_t*, int32_t, int64_t ts) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Read inside the callback because the clock must be that of the thread delivering pictures.
    // The first reading comes with the first picture, so the difference spans one picture fewer
    // than were delivered.
    if (stamps.empty()) firstCpu = ThreadCpuMs();
    lastCpu = ThreadCpuMs();
    stamps.push_back(ts);
  }
};

void BM_Mixer20TilesAt25(benchmark::State& state) {
  for (auto _ : state) {
    frameblend::FrameBlend blend;
    Layout(blend);
    PeriodSink sink;
    blend.SetMediaCallback(&sink);
    std::vector<std::vector<uint8_t>> sources;
    for (int k = 0; k < kTiles; ++k) sources.push_back(Source(k));
    std::atomic<bool> run{true};
    std::thread feeder([&] {
      for (int64_t ts = 0; run; ts += 40) {
        PushAll(blend, sources, ts);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));  // 20 sources at 25 fps
      }
    });
    blend.Start();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    blend.Stop();
    // The feeder uses the blender, the sources and the flag by reference, so it must be joined
    // before they go out of scope.
    run = false;
    feeder.join();
    std::lock_guard<std::mutex> lock(sink.mutex);
    const size_t n = sink.stamps.size();
    if (n < 2) {
      state.SkipWithError("no pictures");
      return;
    }
    // n stamps enclose n - 1 periods: 250 pictures whose stamps span 9,960 ms give 40 ms. Fewer
    // than two would leave nothing to divide by.
    state.counters["period_ms"] = double(sink.stamps.back() - sink.stamps.front()) / double(n - 1);
    state.counters["cpu_ms_per_picture"] = (sink.lastCpu - sink.firstCpu) / double(n - 1);
    state.counters["pictures"] = double(n);
  }
}

}  // namespace

BENCHMARK(BM_Compose20Tiles)->Unit(benchmark::kMillisecond);
// One iteration already lasts ten seconds, spent asleep on this thread, hence the wall clock.
BENCHMARK(BM_Mixer20TilesAt25)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
