// Pictures drawn per second by the video render's OpenGL path (upload of
// the three I420 planes + draw + copy into the window) at 720p and 1080p,
// and the CPU it costs per picture (all threads of the process, which
// includes Mesa llvmpipe's rasteriser threads).
//
// Needs an X display: run it under the test services, e.g.
//   scripts/test-services.sh start xvfb build/services
//   scripts/with-services.sh build/services build/bench/winrender_bench
//   scripts/test-services.sh stop xvfb build/services
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>

#include "plugin/winrender/video_gl.h"
#include "plugin/winrender/i420_picture.h"
#include "plugin/winrender/viewport.h"

namespace {

double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

void BM_UploadAndDraw(benchmark::State& state) {
  int width = int(state.range(0)), height = int(state.range(1));
  XInitThreads();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    state.SkipWithError("no X display (DISPLAY)");
    return;
  }
  // The window is as large as the Xvfb screen of the test services allows.
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1280, 720, 0, 0, 0);
  XMapWindow(display, window);
  XSync(display, False);
  {
    auto surface = winrender::VideoGl::create(window, 1);
    if (!surface || !surface->make_current()) {
      state.SkipWithError("no GL on the window");
    } else {
      winrender::VideoGl::WindowState ws = surface->poll_window();
      winrender::I420Picture pictures[2] = {
          winrender::solid_i420(width, height, 80, 90, 240),
          winrender::solid_i420(width, height, 145, 54, 34)};
      winrender::Viewport viewport =
          winrender::fit_viewport(ws.width > 0 ? ws.width : 1280, ws.height > 0 ? ws.height : 720,
                                  width, height);
      // The first draws compile the shaders: not part of the figures.
      for (int i = 0; i < 3; ++i) surface->draw(pictures[i % 2], viewport, 0);
      double cpu_start = process_cpu_ms();
      int64_t drawn = 0;
      for (auto _ : state) {
        surface->draw(pictures[drawn % 2], viewport, 0);
        ++drawn;
      }
      double cpu = process_cpu_ms() - cpu_start;
      state.SetItemsProcessed(drawn);
      state.counters["cpu_ms_per_picture"] = drawn > 0 ? cpu / double(drawn) : 0;
      surface->done_current();
    }
  }
  XDestroyWindow(display, window);
  XCloseDisplay(display);
}

BENCHMARK(BM_UploadAndDraw)->Args({1280, 720})->Args({1920, 1080})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
