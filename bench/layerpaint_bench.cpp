// LayerPaint's composed pass and its memory:
// - one 1920 x 1080 pass on Mesa llvmpipe as the render thread makes it:
//   upload of the I420 picture and of the large source's two annotation
//   layers, the video drawn and the two layers mixed over it, the frame
//   copied into the window, with both layers changed at every pass (the
//   most a pass uploads). The layers hold no ink (/0), a few strokes and a
//   box in the middle of the page (/1), or a frame around the whole page
//   with the strokes (/2, the ink spans the page). Reported: the median and
//   95th percentile of the passes' times, the median over the 25 ms frame
//   interval (also the last line, the median of the runs), and process CPU
//   per pass;
// - the memory a render takes for a 1920 x 1080 document (the canvas and
//   one large source, two layers each), as resident bytes added;
// - the worst default picture at the size limit, an 8192 x 8192 JPEG
//   (baseline /0, progressive /1), loaded as SetDefaultPicture loads it for
//   a 1920 x 1080 canvas (/1) or at its own size (/0): CPU per load and the
//   peak resident growth of one load.
//
// Needs an X display: run it under the test services, e.g.
//   scripts/test-services.sh start xvfb build/services
//   scripts/with-services.sh build/services build/bench/layerpaint_bench
//   scripts/test-services.sh stop xvfb build/services
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/median_ratio.h"
#include "plugin/winrender/picture_file.h"
#include "plugin/winrender/tests/test_files.h"
#include "bench/page_ink.h"

#include "plugin/drawing/argb_surface.h"
#include "plugin/layerpaint/layer_gl.h"
#include "plugin/layerpaint/layer_render.h"

// Last: its macros (Status, None, Bool) clash with our names.
#include "bench/x_bench_window.h"

namespace {

long resident_bytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

using benchx::process_cpu_ms;

constexpr double kFrameIntervalMs = 25;  // the render thread's pace
using benchx::TestWindow;

void BM_ComposedPass(benchmark::State& state) {
  const int w = 1920, h = 1080;
  TestWindow tw(1280, 720);
  if (tw.display == nullptr) {
    state.SkipWithError("no X display (DISPLAY)");
    return;
  }
  auto gl = layerpaint::LayerGl::create(tw.window);
  if (!gl || !gl->make_current() || !gl->init_gl()) {
    state.SkipWithError("no GL on the window");
    return;
  }
  layerpaint::LayerGl::WindowState ws = gl->poll_window();
  std::vector<uint8_t> pictures[2] = {std::vector<uint8_t>(size_t(w) * h * 3 / 2, 90),
                                      std::vector<uint8_t>(size_t(w) * h * 3 / 2, 160)};
  draw::ArgbSurface layers[2] = {draw::ArgbSurface(w, h), draw::ArgbSurface(w, h)};
  const int ink = int(state.range(0));
  if (ink > 0) {
    bench::draw_page_ink(layers[0], ink > 1);
    draw::CairoContext up = draw::make_context(layers[1].cairo());
    cairo_set_source_rgba(up.get(), 1, 0.8, 0, 0.8);
    cairo_arc(up.get(), 960, 540, 30, 0, 6.3);  // a pointer
    cairo_fill(up.get());
    cairo_surface_flush(layers[1].cairo());
  }
  VirtualLayerInfo canvas{};
  canvas.srcW = w, canvas.srcH = h, canvas.dstW = w, canvas.dstH = h;
  VirtualLayerInfo source = canvas;
  source.fmt = 5;
  const layerpaint::EntryView canvas_view = layerpaint::entry_view(true, canvas, ws.width, ws.height, w, h, 0, 0);
  const layerpaint::EntryView source_view = layerpaint::entry_view(false, source, ws.width, ws.height, w, h, 0, 0);
  auto pass = [&](int i) {
    gl->begin_frame();
    gl->clear_window(ws.width, ws.height, 0, 0, 0, 1);
    gl->set_view(canvas_view);
    gl->upload_i420(pictures[i % 2].data(), w, h);
    for (int l = 0; l < 2; ++l) gl->upload_layer(l, layers[l].pixels(), layers[l].stride(), 0, 0, w, h);
    gl->draw(layerpaint::kYuv);
    gl->set_view(source_view);
    gl->draw(layerpaint::kMix);
    gl->present();
  };
  for (int i = 0; i < 3; ++i) pass(i);  // first passes compile and allocate
  const double cpu_start = process_cpu_ms();
  int64_t passes = 0;
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pass(int(passes++));
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(passes);
  state.counters["cpu_ms_per_pass"] = passes > 0 ? (process_cpu_ms() - cpu_start) / double(passes) : 0;
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    state.counters["median_ms"] = median;
    state.counters["p95_ms"] = times[std::min(times.size() - 1, times.size() * 95 / 100)];
    state.counters["frame_interval_ratio"] = median / kFrameIntervalMs;
  }
  gl->release_gl();
}
BENCHMARK(BM_ComposedPass)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RenderMemory(benchmark::State& state) {
  TestWindow tw(1280, 720);
  if (tw.display == nullptr) {
    state.SkipWithError("no X display (DISPLAY)");
    return;
  }
  long added = 0;
  for (auto _ : state) {
    const long before = resident_bytes();
    auto render = std::make_unique<layerpaint::ZRVirtualLayerRender>();
    VideoRenderCreateParam p{};
    p.width = 1920, p.height = 1080, p.displayWindow = tw.window;
    if (render->InitRender(&p) != 0) {
      state.SkipWithError("no GL on the window");
      return;
    }
    VirtualLayerInfo items[2] = {};
    items[0].sourceid = 1, items[0].srcW = 1920, items[0].srcH = 1080, items[0].dstW = 1920,
    items[0].dstH = 1080, items[0].order = 1;
    items[1] = items[0];
    items[1].sourceid = 7, items[1].fmt = 5, items[1].order = 2;
    render->SetVirtualLayerInfo(1920, 1080, items, 2);
    added = resident_bytes() - before;
    render->ReleaseRender();
  }
  state.counters["resident_MB_per_render"] = double(added) / (1024.0 * 1024.0);
}
BENCHMARK(BM_RenderMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

long status_kb(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kb = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') kb = std::atol(line + n + 1);
  std::fclose(f);
  return kb;
}

void BM_DefaultPictureLoad(benchmark::State& state) {
  const auto shape = state.range(0) != 0 ? winrender::testing::JpegShape::kProgressive
                                         : winrender::testing::JpegShape::kBaseline;
  const std::string path = "/tmp/layerpaint_bench_" + std::to_string(getpid()) + ".jpg";
  if (!winrender::testing::write_bytes(path, winrender::testing::jpeg_bytes(8192, 8192, shape))) {
    state.SkipWithError("cannot write the picture");
    return;
  }
  winrender::PictureLimits limits;
  if (state.range(1) != 0) limits.target_width = 1920, limits.target_height = 1080;
  long peak_kb = 0;
  double cpu_ms = 0;
  int loads = 0;
  for (auto _ : state) {
    std::FILE* clear = std::fopen("/proc/self/clear_refs", "w");
    if (clear != nullptr) std::fputs("5", clear), std::fclose(clear);
    const long before = status_kb("VmRSS");
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    winrender::I420Picture picture;
    std::string error;
    if (!winrender::load_picture_file(path.c_str(), &picture, &error, limits)) {
      state.SkipWithError(error.c_str());
      break;
    }
    getrusage(RUSAGE_SELF, &r1);
    cpu_ms += (r1.ru_utime.tv_sec - r0.ru_utime.tv_sec + r1.ru_stime.tv_sec - r0.ru_stime.tv_sec) * 1e3 +
              (r1.ru_utime.tv_usec - r0.ru_utime.tv_usec + r1.ru_stime.tv_usec - r0.ru_stime.tv_usec) / 1e3;
    peak_kb = std::max(peak_kb, status_kb("VmHWM") - before);
    ++loads;
  }
  std::remove(path.c_str());
  if (loads > 0) state.counters["cpu_ms_per_load"] = cpu_ms / loads;
  state.counters["peak_MB_per_load"] = double(peak_kb) / 1024.0;
}
BENCHMARK(BM_DefaultPictureLoad)
    ->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::MedianReporter reporter("frame_interval_ratio");
  bench::run_interleaved(argc, argv, reporter);
  std::string line;
  for (const char* ink : {"0", "1", "2"}) {
    const double ratio = reporter.median(std::string("BM_ComposedPass/") + ink);
    if (ratio <= 0) continue;
    char part[48];
    std::snprintf(part, sizeof(part), "%sink %s %.2f", line.empty() ? "" : ", ", ink, ratio);
    line += part;
  }
  if (!line.empty())
    std::printf("LayerPaint 1080p pass / %.0f ms frame interval: %s\n", kFrameIntervalMs, line.c_str());
  benchmark::Shutdown();
  return 0;
}
