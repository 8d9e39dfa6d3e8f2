// Composing one recorded picture: a 1920x1080 I420 picture and a 1920x1080
// annotation layer (straight ARGB, a tenth of it drawn) become one I420
// picture, as a record object does once a period. The last line gives the
// time against the 66 ms period of a 15 fps whiteboard record.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "plugin/drawing/argb_surface.h"
#include "plugin/drawing/picture_compose.h"

namespace {

constexpr int kW = 1920;
constexpr int kH = 1080;
constexpr double kBudgetMs = 66.0;
double g_ms_per_picture = 0;

void BM_ComposeRecordedPicture(benchmark::State& state) {
  std::vector<uint8_t> picture(draw::i420_size(kW, kH), 90);
  std::vector<uint32_t> layer(static_cast<size_t>(kW) * kH, 0);
  for (size_t i = 0; i < layer.size(); i += 10) layer[i] = 0xC0FF0000;
  std::vector<uint8_t> output(draw::i420_size(kW, kH));
  draw::ArgbSurface image(kW, kH);
  draw::ArgbSurface scratch(kW, kH);
  for (auto _ : state) {
    draw::i420_to_argb(picture.data(), kW, kH, image.pixels(), image.stride());
    cairo_surface_mark_dirty(image.cairo());
    scratch.load_straight(reinterpret_cast<const uint8_t*>(layer.data()), kW * 4);
    draw::draw_scaled(image.cairo(), scratch.cairo(), {0, 0, kW, kH}, {0, 0, kW, kH});
    draw::argb_to_i420(image.pixels(), image.stride(), kW, kH, output.data());
    benchmark::DoNotOptimize(output.data());
  }
}
BENCHMARK(BM_ComposeRecordedPicture)->Unit(benchmark::kMillisecond)->UseRealTime();

class BudgetReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) g_ms_per_picture = run.GetAdjustedRealTime();
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  BudgetReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("compose 1920x1080 picture + layer: %.1f ms of the %.0f ms period (%.2f of the budget)\n",
              g_ms_per_picture, kBudgetMs, g_ms_per_picture / kBudgetMs);
  return 0;
}
