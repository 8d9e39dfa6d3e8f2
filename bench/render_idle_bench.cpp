// CPU that idle renders spend, as a percentage of one core: a render whose
// window shows a still picture should cost next to nothing, whatever its
// layout and whether a record (an export) is fed from it:
// - LayerPaint showing its default picture (no frames) in a 1280 x 720
//   window;
// - LayerPaint with a 1080p document laid out (canvas alone; one shown
//   source; two shown sources; a shown and a hidden source; a canvas with a
//   zero destination) and one picture shown, then nothing new;
// - BoardPaint with its 1920 x 1080 board laid out and nothing drawn, as a
//   board and as the capture-send render (one captured picture given);
// - WinRender on a 1280 x 720 window that has had no picture yet (a
//   participant without video), and one whose video stopped after a
//   picture (a paused player).
// Each LayerPaint and BoardPaint row runs without and with a record fed
// (`_recorded`).
// Each render is started, left 2 s to draw its first frames (shader builds
// take a while on a busy machine), then the process CPU is taken over 2 s
// (the bench's own thread sleeps meanwhile), with the process's wake-ups
// (voluntary context switches) per second.
// The renders are loaded as the framework loads them, from this build's
// plug-in folder, or from $RENDER_PLUGIN_DIR (another build's, to compare).
//
// Needs an X display: run it under the test services, e.g.
//   scripts/test-services.sh start xvfb build/services
//   scripts/with-services.sh build/services build/bench/render_idle_bench
//   scripts/test-services.sh stop xvfb build/services
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <cstdlib>
#include <string>

#include "avcore/include/zr_media_callback.h"
#include "avcore/include/zr_media_render.h"
#include "platform/module.h"

// Last: its macros (Status, None, Bool) clash with our names.
#include "bench/x_bench_window.h"

namespace {

constexpr auto kSettle = std::chrono::milliseconds(2000);
constexpr auto kMeasured = std::chrono::seconds(2);

using benchx::process_cpu_ms;
using benchx::TestWindow;

VirtualLayerInfo source(int id, int width, int height, int fmt, int order) {
  VirtualLayerInfo item{};
  item.sourceid = int16_t(id);
  item.srcW = int16_t(width), item.srcH = int16_t(height);
  item.dstW = int16_t(width), item.dstH = int16_t(height);
  item.fmt = fmt;
  item.order = order;
  return item;
}

struct Plugin {
  plat::Module module;
  CreateVideoRenderFunc create = nullptr;
  DestroyVideoRenderFunc destroy = nullptr;
};

bool load(const char* file, Plugin* plugin, benchmark::State& state) {
  const char* dir = std::getenv("RENDER_PLUGIN_DIR");
  const std::string path = std::string(dir != nullptr ? dir : REPLAYER_PLUGIN_DIR) + "/" + file;
  plat::Error error;
  plugin->module = plat::Module::load(path, error);
  if (plugin->module.loaded()) {
    plugin->create = plugin->module.function<CreateVideoRenderFunc>("CreateVideoRender");
    plugin->destroy = plugin->module.function<DestroyVideoRenderFunc>("DestroyVideoRender");
  }
  if (plugin->create == nullptr || plugin->destroy == nullptr) {
    state.SkipWithError(("cannot load " + path).c_str());
    return false;
  }
  return true;
}

// Leaves the started `render` idle and reports its CPU.
void measure_idle(benchmark::State& state, IZRMediaRender* render) {
  std::this_thread::sleep_for(kSettle);
  double percent = 0;
  double wakeups = 0;
  auto switches = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_nvcsw);
  };
  for (auto _ : state) {
    const double start = process_cpu_ms();
    const double woken = switches();
    std::this_thread::sleep_for(kMeasured);
    const double seconds = std::chrono::duration<double>(kMeasured).count();
    percent = (process_cpu_ms() - start) / (seconds * 1000.0) * 100.0;
    wakeups = (switches() - woken) / seconds;
  }
  render->Stop();
  state.counters["idle_cpu_percent_of_a_core"] = percent;
  state.counters["wakeups_per_second"] = wakeups;
}

// A sink for the record output that drops what it gets: an export's
// recording of the render, without the export.
class DropSink : public IZRMediaCallback {
 public:
  void OnMediaFrame(int, int, const uint8_t*, int) override {}
  void OnMRMediaFrame(int, int, const uint8_t*, int) override {}
};

// The layouts of a document render (1920 x 1080 canvas, id 1).
enum class Layout { kDefaultPicture, kCanvasAlone, kOneSource, kTwoSources, kHiddenSource, kZeroDestination };

std::vector<VirtualLayerInfo> layout_of(Layout which) {
  const VirtualLayerInfo canvas = source(1, 1920, 1080, 0, 1);
  VirtualLayerInfo left = source(7, 960, 1080, 5, 2), right = source(8, 960, 1080, 5, 3);
  right.xPos = 960;
  VirtualLayerInfo hidden = right;
  hidden.dstW = hidden.dstH = 0;
  VirtualLayerInfo no_room = canvas;
  no_room.dstW = no_room.dstH = 0;
  switch (which) {
    case Layout::kDefaultPicture: return {};
    case Layout::kCanvasAlone: return {canvas};
    case Layout::kOneSource: return {canvas, source(7, 1920, 1080, 5, 2)};
    case Layout::kTwoSources: return {canvas, left, right};
    case Layout::kHiddenSource: return {canvas, left, hidden};
    case Layout::kZeroDestination: return {no_room, left, right};
  }
  return {};
}

void BM_LayerPaintIdle(benchmark::State& state, Layout which, bool recorded) {
  TestWindow tw(1280, 720);
  Plugin plugin;
  if (tw.display == nullptr) {
    state.SkipWithError("no X display (DISPLAY)");
    return;
  }
  if (!load("LayerPaint.so", &plugin, state)) return;
  VideoRenderCreateParam p{};
  p.width = 1920, p.height = 1080, p.displayWindow = tw.window;
  IZRMediaRender* render = plugin.create(&p);
  if (render == nullptr) {
    state.SkipWithError("no GL on the window");
    return;
  }
  const std::vector<VirtualLayerInfo> items = layout_of(which);
  if (!items.empty()) render->SetVirtualLayerInfo(1920, 1080, items.data(), int(items.size()));
  DropSink sink;
  if (recorded) render->SetCallback(&sink);
  render->Start();
  if (!items.empty()) {
    std::vector<uint8_t> picture(size_t(1920) * 1080 * 3 / 2, 120);
    render->InputMediaFrame(picture.data(), int(picture.size()), int64_t(1), 1920, 1080);
  }
  measure_idle(state, render);
  if (recorded) render->SetCallback(nullptr);
  plugin.destroy(render);
}
#define LAYER_IDLE(name, layout)                                                                         \
  BENCHMARK_CAPTURE(BM_LayerPaintIdle, name, layout, false)                                             \
      ->Iterations(1)                                                                                    \
      ->UseRealTime()                                                                                    \
      ->Unit(benchmark::kMillisecond);                                                                   \
  BENCHMARK_CAPTURE(BM_LayerPaintIdle, name##_recorded, layout, true)                                   \
      ->Iterations(1)                                                                                    \
      ->UseRealTime()                                                                                    \
      ->Unit(benchmark::kMillisecond)
LAYER_IDLE(default_picture_1280x720, Layout::kDefaultPicture);
LAYER_IDLE(canvas_alone_1080p, Layout::kCanvasAlone);
LAYER_IDLE(one_source_1080p, Layout::kOneSource);
LAYER_IDLE(two_sources_1080p, Layout::kTwoSources);
LAYER_IDLE(hidden_source_1080p, Layout::kHiddenSource);
LAYER_IDLE(zero_destination_1080p, Layout::kZeroDestination);

// The whiteboard's two roles: a board (letterboxed, opaque) and the
// capture-send render of a shared desktop, whose record lays the board over
// the latest captured picture (one 1080p picture given, then nothing new).
enum class BoardRole { kBoard, kCapture };

void BM_BoardPaintIdle(benchmark::State& state, BoardRole role, bool recorded) {
  TestWindow tw(1280, 720);
  Plugin plugin;
  if (tw.display == nullptr) {
    state.SkipWithError("no X display (DISPLAY)");
    return;
  }
  if (!load("BoardPaint.so", &plugin, state)) return;
  VideoRenderCreateParam p{};
  if (role == BoardRole::kBoard) p.width = 1920, p.height = 1080;
  p.frameRate = 25, p.displayWindow = tw.window;
  IZRMediaRender* render = plugin.create(&p);
  if (render == nullptr) {
    state.SkipWithError("no GL on the window");
    return;
  }
  const VirtualLayerInfo board = source(1, 1920, 1080, 5, 1);
  render->SetVirtualLayerInfo(1920, 1080, &board, 1);
  if (role == BoardRole::kCapture) {
    const std::vector<uint8_t> picture(1920 * 1080 * 3 / 2, 100);
    render->InputMediaFrame(picture.data(), int(picture.size()), 1920, 1080);
  }
  DropSink sink;
  if (recorded) render->SetCallback(&sink);
  render->Start();
  measure_idle(state, render);
  if (recorded) render->SetCallback(nullptr);
  plugin.destroy(render);
}
#define BOARD_IDLE(name, role, recorded)                        \
  BENCHMARK_CAPTURE(BM_BoardPaintIdle, name, role, recorded)    \
      ->Iterations(1)                                           \
      ->UseRealTime()                                           \
      ->Unit(benchmark::kMillisecond)
BOARD_IDLE(board_1080p, BoardRole::kBoard, false);
BOARD_IDLE(board_1080p_recorded, BoardRole::kBoard, true);
BOARD_IDLE(capture_send_1080p, BoardRole::kCapture, false);
BOARD_IDLE(capture_send_1080p_recorded, BoardRole::kCapture, true);

enum class VideoCase { kNoPicture, kPaused };

void BM_WinRenderIdle(benchmark::State& state, VideoCase which) {
  TestWindow tw(1280, 720);
  Plugin plugin;
  if (tw.display == nullptr) {
    state.SkipWithError("no X display (DISPLAY)");
    return;
  }
  if (!load("WinRender.so", &plugin, state)) return;
  VideoRenderCreateParam p{};
  p.width = 1280, p.height = 720, p.frameRate = 25, p.displayWindow = tw.window, p.streamID = 101;
  IZRMediaRender* render = plugin.create(&p);
  if (render == nullptr || render->Start() != 0) {
    state.SkipWithError("no GL on the window");
    if (render != nullptr) plugin.destroy(render);
    return;
  }
  if (which == VideoCase::kPaused) {
    std::vector<uint8_t> picture(size_t(1280) * 720 * 3 / 2, 120);
    render->InputMediaFrame(picture.data(), int(picture.size()), int64_t(1), 1280, 720);
  }
  measure_idle(state, render);
  plugin.destroy(render);
}
BENCHMARK_CAPTURE(BM_WinRenderIdle, window_without_video_1280x720, VideoCase::kNoPicture)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WinRenderIdle, paused_video_1280x720, VideoCase::kPaused)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
