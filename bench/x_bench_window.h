// Small helpers of the render benchmarks: the process's CPU time and a
// mapped X window on the display of $DISPLAY (display null when there is
// none). Include after any header whose names clash with Xlib's macros.
#pragma once

#include <X11/Xlib.h>

#include "bench/process_cpu.h"

namespace benchx {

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
