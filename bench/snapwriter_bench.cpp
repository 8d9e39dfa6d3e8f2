// Recording a document or board at 1920x1080:
// - BM_ComposeRecordedPicture: an I420 picture and an annotation layer
//   (straight ARGB, a tenth of it drawn) become one I420 picture, as a
//   record object does once a period on its own thread. The last line gives
//   the time against the 66 ms period of a 15 fps whiteboard record.
// - BM_RecordHandOver: what a render thread adds to each recorded pass: its
//   straight copy of the premultiplied layer brought up to date (by tiles)
//   and the picture and the layer pushed (copied) into the record. Layers:
//   no ink (/0), a few strokes and a box in the page (/1), a frame around
//   the whole page with the strokes (/2), a tenth of the pixels scattered
//   over the page (/3: every tile converted, as every pass did before).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "bench/page_ink.h"
#include "plugin/drawing/argb_surface.h"
#include "plugin/drawing/ink_tiles.h"
#include "plugin/drawing/picture_compose.h"
#include "plugin/snapwriter/snap_writer.h"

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

// The premultiplied layer of a hand-over case, as the drawing engine leaves it.
draw::ArgbSurface layer_of(int ink) {
  draw::ArgbSurface layer(kW, kH);
  if (ink == 3) {
    uint32_t* p = reinterpret_cast<uint32_t*>(layer.pixels());
    for (size_t i = 0; i < size_t(kW) * kH; i += 10) p[i] = 0xC0C00000;
    cairo_surface_mark_dirty(layer.cairo());
    return layer;
  }
  if (ink != 0) bench::draw_page_ink(layer, ink == 2);
  return layer;
}

void BM_RecordHandOver(benchmark::State& state) {
  std::vector<uint8_t> picture(draw::i420_size(kW, kH), 90);
  draw::ArgbSurface layer = layer_of(int(state.range(0)));
  std::vector<uint8_t> straight;
  draw::InkTiles held;
  draw::store_straight_by_tiles(layer, &straight, &held);  // the first pass converts everything
  // Never committed: every pass is copied into the same free buffer.
  IZRRecord* record = CreateRecord(1);
  RecordFrame p{};
  p.picture = picture.data();
  p.pictureWidth = kW;
  p.pictureHeight = kH;
  p.stretch = 1.0f;
  RecordFrame l{};
  l.layerWidth = kW;
  l.layerHeight = kH;
  l.mixRight = kW;
  l.mixBottom = kH;
  for (auto _ : state) {
    draw::store_straight_by_tiles(layer, &straight, &held);
    l.layer = straight.data();
    record->PushMediaFrame(&l, kRecordLayer);
    record->PushMediaFrame(&p, kRecordPicture);
  }
  DestroyRecord(record);
}
BENCHMARK(BM_RecordHandOver)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

class BudgetReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.benchmark_name().rfind("BM_ComposeRecordedPicture", 0) == 0) g_ms_per_picture = run.GetAdjustedRealTime();
    }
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
