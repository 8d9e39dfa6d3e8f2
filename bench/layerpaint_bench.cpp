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
//   one large source, two layers each), as resident bytes added, and the
//   peak a render reaches with one inked source at the largest size and an
//   export attached (layers, textures and the record's copies);
// - pictures at and beyond the size limits a 1920 x 1080 target allows
//   (the worst each kind may be, and those it refuses), loaded as a
//   document's default picture (I420) and a board's background (32-bit):
//   CPU and peak resident growth of a load, and what making fresh pages
//   costs this machine.
//
// Needs an X display: run it under the test services, e.g.
//   scripts/test-services.sh start xvfb build/services
//   scripts/with-services.sh build/services build/bench/layerpaint_bench
//   scripts/test-services.sh stop xvfb build/services
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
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

// A document render on `tw` with a 1920 x 1080 canvas and one shown source
// 7 of `source_w` x `source_h` over it; null when it has no GL.
std::unique_ptr<layerpaint::ZRVirtualLayerRender> document_render(TestWindow& tw, int source_w, int source_h) {
  auto render = std::make_unique<layerpaint::ZRVirtualLayerRender>();
  VideoRenderCreateParam p{};
  p.width = 1920, p.height = 1080, p.displayWindow = tw.window;
  if (render->InitRender(&p) != 0) return nullptr;
  VirtualLayerInfo items[2] = {};
  items[0].sourceid = 1, items[0].srcW = 1920, items[0].srcH = 1080, items[0].dstW = 1920,
  items[0].dstH = 1080, items[0].order = 1;
  items[1] = items[0];
  items[1].sourceid = 7, items[1].fmt = 5, items[1].order = 2;
  items[1].srcW = int16_t(source_w), items[1].srcH = int16_t(source_h);
  render->SetVirtualLayerInfo(1920, 1080, items, 2);
  return render;
}

void BM_RenderMemory(benchmark::State& state) {
  TestWindow tw(1280, 720);
  if (tw.display == nullptr) {
    state.SkipWithError("no X display (DISPLAY)");
    return;
  }
  long added = 0;
  for (auto _ : state) {
    const long before = resident_bytes();
    auto render = document_render(tw, 1920, 1080);
    if (!render) {
      state.SkipWithError("no GL on the window");
      return;
    }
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

// The peak resident growth of a document render holding one shown source at
// the largest size (6400 x 4800), its DOWN layer inked along the edges and
// across the page, with an export attached: the layers, their textures and
// the record's copies, until the export has taken `kFrames` pictures.
struct CountingSink final : IZRMediaCallback {
  std::atomic<int> frames{0};
  void OnMediaFrame(int, int, const uint8_t*, int) override { ++frames; }
  void OnMRMediaFrame(int, int, const uint8_t*, int) override {}
};

void BM_ExportPeak(benchmark::State& state) {
  constexpr int kFrames = 4;
  TestWindow tw(1280, 720);
  if (tw.display == nullptr) {
    state.SkipWithError("no X display (DISPLAY)");
    return;
  }
  long peak_kb = 0;
  for (auto _ : state) {
    malloc_trim(0);
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {  // restarts VmHWM
      std::fputs("5", f);
      std::fclose(f);
    }
    const long before = status_kb("VmRSS");
    auto render = document_render(tw, 6400, 4800);
    if (!render) {
      state.SkipWithError("no GL on the window");
      return;
    }
    CountingSink sink;
    render->SetCallback(&sink);
    if (render->Start() != 0) {
      state.SkipWithError("render did not start");
      return;
    }
    const std::vector<uint8_t> picture(size_t(1920) * 1080 * 3 / 2, 120);
    for (int i = 0; sink.frames < kFrames && i < 400; ++i) {
      {
        std::lock_guard lock(render->drawing_mutex());
        draw::LayerTarget t;
        if (render->find_layer(7, 0, &t)) {
          draw::CairoContext cr = draw::make_context(t.surface);
          cairo_set_source_rgba(cr.get(), 0.1, 0.6, 0.1, 1);
          cairo_set_line_width(cr.get(), 6);
          cairo_rectangle(cr.get(), 4 + i, 4 + i, 6400 - 8 - 2 * i, 4800 - 8 - 2 * i);
          cairo_move_to(cr.get(), 0, 0);
          cairo_line_to(cr.get(), 6400, 4800);
          cairo_stroke(cr.get());
          cairo_surface_flush(t.surface);
          *t.flush_flag = draw::kFlushRequested;
        }
      }
      render->InputMediaFrame(picture.data(), int(picture.size()), int64_t(i), 1920, 1080);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    peak_kb = std::max(peak_kb, status_kb("VmHWM") - before);
    state.counters["frames"] = sink.frames.load();
    render->SetCallback(nullptr);
    render->Stop();
    render->ReleaseRender();
  }
  state.counters["peak_MB"] = double(peak_kb) / 1024.0;
}
BENCHMARK(BM_ExportPeak)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);


// The picture files of BM_PictureLoad, made once.
struct PictureCase {
  const char* name;
  int width, height;
  int shape;  // a JpegShape, or kFlatJpeg, kPng (one colour)
  int target_width, target_height;
};
constexpr int kFlatJpeg = 10, kPng = 11;
constexpr PictureCase kPictureCases[] = {
    {"progressive 3840x2160 for 1080p", 3840, 2160, int(winrender::testing::JpegShape::kProgressive), 1920, 1080},
    {"baseline 4096x4096 for 1080p", 4096, 4096, int(winrender::testing::JpegShape::kBaseline), 1920, 1080},
    {"baseline 8192x8192 for 1080p", 8192, 8192, int(winrender::testing::JpegShape::kBaseline), 1920, 1080},
    {"progressive 8192x8192 for 1080p", 8192, 8192, int(winrender::testing::JpegShape::kProgressive), 1920, 1080},
    {"190 scans 4096x4096 for 1080p", 4096, 4096, int(winrender::testing::JpegShape::kManyScans), 1920, 1080},
    {"progressive 2560x1600 for 1080p", 2560, 1600, int(winrender::testing::JpegShape::kProgressive), 1920, 1080},
    {"baseline 3200x3200 6 MB for 1080p", 3200, 3200, int(winrender::testing::JpegShape::kBaseline), 1920, 1080},
    {"flat baseline 8192x8192 for 1080p", 8192, 8192, kFlatJpeg, 1920, 1080},
    {"PNG 2880x1440 for 1080p", 2880, 1440, kPng, 1920, 1080},
    {"flat baseline 7676x8192 for 1080p", 7676, 8192, kFlatJpeg, 1920, 1080},
    {"flat baseline strip 1920x8192 for 1080p", 1920, 8192, kFlatJpeg, 1920, 1080},
    {"baseline 8192x8192 at its own size", 8192, 8192, int(winrender::testing::JpegShape::kBaseline), 0, 0},
};

std::string picture_case_file(int index) {
  const PictureCase& c = kPictureCases[index];
  const std::string path = "/tmp/layerpaint_bench_" + std::to_string(getpid()) + "_" + std::to_string(index) +
                           (c.shape == kPng ? ".png" : ".jpg");
  bool made = false;
  if (c.shape == kPng)
    made = winrender::testing::write_png(path, c.width, c.height, 10, 200, 30);
  else if (c.shape == kFlatJpeg)
    made = winrender::testing::write_jpeg(path, c.width, c.height, 10, 200, 30);
  else
    made = winrender::testing::write_bytes(
        path, winrender::testing::jpeg_bytes(c.width, c.height, winrender::testing::JpegShape(c.shape)));
  return made ? path : std::string();
}

double cpu_ms_now() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

// One picture loaded as the renders load them, for its target: as I420
// (form 0, a document's default picture) or 32-bit (form 1, a board's
// background). Each load starts with the memory earlier loads freed given
// back (malloc_trim), as a load in a running player finds it: `cpu_ms` is
// the CPU of such a load, pages the load makes included (on a virtual
// machine a page made costs far more than the work done in it, see
// `touch_ms_per_MB`), `peak_MB` its peak resident growth, `loaded` 1 or 0
// (refused); `warm_cpu_ms` is the least CPU of a load straight after
// another, its pages still kept by the allocator: the decoding work alone.
void BM_PictureLoad(benchmark::State& state) {
  const int index = int(state.range(0));
  const bool argb = state.range(1) != 0;
  const PictureCase& c = kPictureCases[index];
  state.SetLabel(std::string(c.name) + (argb ? " ARGB" : " I420"));
  const std::string path = picture_case_file(index);
  if (path.empty()) {
    state.SkipWithError("cannot write the picture");
    return;
  }
  winrender::PictureLimits limits;
  limits.target_width = c.target_width;
  limits.target_height = c.target_height;
  const auto load = [&](std::string* error) {
    if (argb) {
      winrender::ArgbPicture picture;
      return winrender::load_picture_argb(path.c_str(), &picture, error, limits);
    }
    winrender::I420Picture picture;
    return winrender::load_picture_file(path.c_str(), &picture, error, limits);
  };
  double cold_ms = 0, warm_ms = 0;
  long peak_kb = 0;
  int loads = 0;
  bool loaded = false;
  for (auto _ : state) {
    malloc_trim(0);
    std::FILE* clear = std::fopen("/proc/self/clear_refs", "w");
    if (clear != nullptr) std::fputs("5", clear), std::fclose(clear);
    const long before = status_kb("VmRSS");
    std::string error;
    double start = cpu_ms_now();
    loaded = load(&error);
    cold_ms += cpu_ms_now() - start;
    peak_kb = std::max(peak_kb, status_kb("VmHWM") - before);
    start = cpu_ms_now();
    load(&error);
    const double again = cpu_ms_now() - start;
    warm_ms = loads == 0 ? again : std::min(warm_ms, again);
    ++loads;
  }
  std::remove(path.c_str());
  if (loads > 0) {
    state.counters["cpu_ms"] = cold_ms / loads;
    state.counters["warm_cpu_ms"] = warm_ms;
  }
  state.counters["peak_MB"] = double(peak_kb) / 1024.0;
  state.counters["loaded"] = loaded ? 1 : 0;
}
BENCHMARK(BM_PictureLoad)
    ->ArgsProduct({benchmark::CreateDenseRange(0, int(std::size(kPictureCases)) - 1, 1), {0, 1}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// What making fresh pages costs this machine: 16 MB allocated and written
// once (after malloc_trim), per MB.
void BM_PageTouch(benchmark::State& state) {
  constexpr size_t kBytes = size_t{16} << 20;
  double ms = 0;
  int runs = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const double start = cpu_ms_now();
    std::vector<uint8_t> pages(kBytes, 1);
    benchmark::DoNotOptimize(pages.data());
    ms += cpu_ms_now() - start;
    ++runs;
  }
  if (runs > 0) state.counters["touch_ms_per_MB"] = ms / runs / 16;
}
BENCHMARK(BM_PageTouch)->Iterations(3)->Unit(benchmark::kMillisecond);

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
