// CPU per captured picture of ScreenGrab's window capture at 15 fps (read
// through XComposite and MIT-SHM, converted to I420 where it was read, on
// its capture thread, and delivered from its conversion thread) against the
// plain path on the same window: XShmGetImage of the window plus
// libswscale's bicubic BGRA to I420, on one thread. CPU is the
// whole process's (all threads); the X server's share is not in it.
//
// Beside it, what the X side costs a picture before its pixels are read:
// the target's state and bounds (XSource::QueryTarget, real time per call)
// for a top-level target (/0) and for one inside a frame as a window
// manager puts a client (/1).
//
// Needs an X display with a 1920x1080 screen (a smaller screen gives a
// smaller window), e.g.
//   Xvfb :77 -screen 0 1920x1080x24 -nolisten tcp &
//   DISPLAY=:77 build/bench/screengrab_bench
#include <benchmark/benchmark.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
// clang-format on
#include <sys/ipc.h>
#include <sys/shm.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "bench/median_ratio.h"
#include "plugin/screengrab/window_capture.h"
#include "plugin/screengrab/x_source.h"
#include "bench/x_bench_window.h"

namespace {

constexpr int kPictures = 30;

using benchx::process_cpu_ms;

// A mapped window of up to 1920x1080 with a server-painted pattern.
struct BenchWindow {
  Display* display = nullptr;
  Window window = 0;
  int width = 0, height = 0;
  BenchWindow() {
    XInitThreads();
    display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    int screen = DefaultScreen(display);
    width = std::min(1920, DisplayWidth(display, screen));
    height = std::min(1080, DisplayHeight(display, screen));
    window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, unsigned(width),
                                 unsigned(height), 0, 0, 0);
    Pixmap pattern = XCreatePixmap(display, window, 64, 64, unsigned(DefaultDepth(display, screen)));
    GC gc = XCreateGC(display, pattern, 0, nullptr);
    for (int i = 0; i < 16; ++i) {
      XSetForeground(display, gc, 0x102030ul * unsigned(i + 1));
      XFillRectangle(display, pattern, gc, (i % 4) * 16, (i / 4) * 16, 16, 16);
    }
    XSetWindowBackgroundPixmap(display, window, pattern);
    XFreeGC(display, gc);
    XFreePixmap(display, pattern);
    XMapRaised(display, window);
    XSync(display, False);
  }
  ~BenchWindow() {
    if (display == nullptr) return;
    XDestroyWindow(display, window);
    XCloseDisplay(display);
  }
};

BenchWindow& bench_window() {
  static BenchWindow* w = new BenchWindow();
  return *w;
}

class CountingSink final : public IZRMediaCallback {
 public:
  void OnMediaFrame(int, int type, const uint8_t*, int) override {
    if (type != 0) return;
    std::lock_guard lock(mutex_);
    ++pictures_;
    changed_.notify_all();
  }
  void OnMRMediaFrame(int, int, const uint8_t*, int) override {}
  void WaitBeyond(long count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return pictures_ > count; });
  }
  long Count() {
    std::lock_guard lock(mutex_);
    return pictures_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  long pictures_ = 0;
};

void BM_Plugin(benchmark::State& state) {
  BenchWindow& w = bench_window();
  if (w.display == nullptr) {
    state.SkipWithError("no X display (DISPLAY)");
    return;
  }
  VideoCaptureCreateParam param{};
  param.fps = 15;
  param.streamID = 1;
  param.capHwnd = w.window;
  auto* capture = screengrab::ZRWindowCapture::Instance();
  capture->Configure(param);
  CountingSink sink;
  capture->SetMediaCallback(&sink);
  capture->Start();
  sink.WaitBeyond(1);  // set-up and the first pictures are not counted
  long first = sink.Count();
  double cpu_start = process_cpu_ms();
  for (auto _ : state) sink.WaitBeyond(sink.Count());
  double cpu = process_cpu_ms() - cpu_start;
  long pictures = sink.Count() - first;
  capture->Stop();
  state.counters["cpu_ms_per_picture"] = pictures > 0 ? cpu / double(pictures) : 0;
}

void BM_Plain(benchmark::State& state) {
  BenchWindow& w = bench_window();
  if (w.display == nullptr) {
    state.SkipWithError("no X display (DISPLAY)");
    return;
  }
  Display* d = w.display;
  XShmSegmentInfo info{};
  XImage* image = XShmCreateImage(d, DefaultVisual(d, DefaultScreen(d)), unsigned(DefaultDepth(d, DefaultScreen(d))),
                                  ZPixmap, nullptr, &info, unsigned(w.width), unsigned(w.height));
  info.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * w.height, IPC_CREAT | 0600);
  info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
  XShmAttach(d, &info);
  XSync(d, False);
  shmctl(info.shmid, IPC_RMID, nullptr);
  SwsContext* scaler = sws_getContext(w.width, w.height, AV_PIX_FMT_BGRA, w.width, w.height,
                                      AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
  std::vector<uint8_t> out(size_t(w.width) * w.height * 3 / 2 + 14);
  uint8_t* planes[3] = {out.data(), out.data() + size_t(w.width) * w.height,
                        out.data() + size_t(w.width) * w.height * 5 / 4};
  int strides[3] = {w.width, w.width / 2, w.width / 2};
  double cpu_start = process_cpu_ms();
  long pictures = 0;
  for (auto _ : state) {
    XShmGetImage(d, w.window, image, 0, 0, AllPlanes);
    const uint8_t* src[1] = {reinterpret_cast<uint8_t*>(image->data)};
    int src_stride[1] = {image->bytes_per_line};
    sws_scale(scaler, src, src_stride, 0, w.height, planes, strides);
    benchmark::DoNotOptimize(out.data());
    ++pictures;
  }
  double cpu = process_cpu_ms() - cpu_start;
  state.counters["cpu_ms_per_picture"] = cpu / double(pictures);
  sws_freeContext(scaler);
  XShmDetach(d, &info);
  XSync(d, False);
  XDestroyImage(image);
  shmdt(info.shmaddr);
}

// A client window inside a frame window, both mapped.
struct FramedWindow {
  Display* display = nullptr;
  Window frame = 0, client = 0;
  explicit FramedWindow(Display* d) : display(d) {
    Window root = DefaultRootWindow(d);
    frame = XCreateSimpleWindow(d, root, 40, 40, 640, 480, 0, 0, 0);
    client = XCreateSimpleWindow(d, frame, 4, 20, 632, 456, 0, 0, 0);
    XMapWindow(d, client);
    XMapWindow(d, frame);
    XSync(d, False);
  }
  ~FramedWindow() {
    XDestroyWindow(display, frame);
    XSync(display, False);
  }
};

void BM_Query(benchmark::State& state) {
  BenchWindow& w = bench_window();
  if (w.display == nullptr) {
    state.SkipWithError("no X display (DISPLAY)");
    return;
  }
  FramedWindow framed(w.display);
  const Window target = state.range(0) != 0 ? framed.client : w.window;
  std::unique_ptr<screengrab::XSource> x = screengrab::XSource::Open();
  screengrab::TargetInfo info;
  if (x == nullptr || x->QueryTarget(target, &info) != screengrab::TargetState::kShown) {
    state.SkipWithError("the target is not shown");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(x->QueryTarget(target, &info));
}

BENCHMARK(BM_Query)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Plugin)->Iterations(kPictures)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Plain)->Iterations(kPictures)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_median_ratio(argc, argv, "cpu_ms_per_picture", "BM_Plugin", "BM_Plain",
                                      "ScreenGrab CPU per picture / plain XShmGetImage + swscale");
}
