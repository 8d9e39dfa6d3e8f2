// Small helpers of the render benchmarks: the process's CPU time and a
// mapped X window on the display of $DISPLAY (display null when there is
// none). Include after any header whose names clash with Xlib's macros.
#pragma once

#include <sys/resource.h>

#include <X11/Xlib.h>

namespace benchx {

inline double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

struct TestWindow {
  Display* display = nullptr;
  Window window = 0;
  TestWindow(int width, int height) {
    XInitThreads();
    display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, unsigned(width), unsigned(height),
                                 0, 0, 0);
    XMapWindow(display, window);
    XSync(display, False);
  }
  ~TestWindow() {
    if (display == nullptr) return;
    XDestroyWindow(display, window);
    XCloseDisplay(display);
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
};

}  // namespace benchx
