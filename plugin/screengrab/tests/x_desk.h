// Test support for ScreenGrab on the test X server: known colours and
// their I420 values as libswscale converts them, pixel reads from an I420
// picture, and a connection of the test's own whose windows the server
// paints from their background pixmaps (nothing has to repaint them).
#pragma once

// gtest first: X11's macros (None, Bool) break its headers.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace screengrab_test {

struct Colour {
  int r, g, b;
};
constexpr Colour kRed{230, 20, 20}, kGreen{20, 200, 40}, kBlue{30, 40, 220},
    kYellow{240, 230, 30}, kWhite{255, 255, 255}, kMagenta{220, 30, 210};

struct Yuv {
  int y, u, v;
};
// BT.601 studio range, as libswscale converts by default.
inline Yuv ToYuv(Colour c) {
  return Yuv{int(16 + 0.257 * c.r + 0.504 * c.g + 0.098 * c.b + 0.5),
             int(128 - 0.148 * c.r - 0.291 * c.g + 0.439 * c.b + 0.5),
             int(128 + 0.439 * c.r - 0.368 * c.g - 0.071 * c.b + 0.5)};
}

// The Y, U and V values at (x, y) of a `w`x`h` I420 picture.
inline Yuv PixelAt(const uint8_t* p, int w, int h, int x, int y) {
  size_t ys = size_t(w) * h;
  return Yuv{p[size_t(y) * w + x], p[ys + size_t(y / 2) * (w / 2) + x / 2],
             p[ys + ys / 4 + size_t(y / 2) * (w / 2) + x / 2]};
}

// Each of Y, U and V within `tolerance` of `want`'s.
inline ::testing::AssertionResult Near(const Yuv& seen, Colour want, const char* where, int tolerance = 10) {
  Yuv w = ToYuv(want);
  if (std::abs(seen.y - w.y) <= tolerance && std::abs(seen.u - w.u) <= tolerance && std::abs(seen.v - w.v) <= tolerance)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << where << ": YUV " << seen.y << "," << seen.u << ","
                                       << seen.v << " want " << w.y << "," << w.u << "," << w.v;
}

// The test's own connection and windows, destroyed with it.
class Desk {
 public:
  Desk() {
    XInitThreads();
    display_ = XOpenDisplay(nullptr);
    if (display_ != nullptr) root_ = DefaultRootWindow(display_);
  }
  ~Desk() {
    if (display_ == nullptr) return;
    for (Window w : windows_) XDestroyWindow(display_, w);
    XDeleteProperty(display_, root_, Intern("_NET_WORKAREA"));
    XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  Display* display() const { return display_; }

  // A window of `w`x`h` at (x, y) whose four quadrants have the colours
  // given (top left, top right, bottom left, bottom right); the server
  // paints it from its background pixmap, so nothing here must repaint.
  Window Make(int x, int y, int w, int h, Colour tl, Colour tr, Colour bl, Colour br,
              bool map = true) {
    XSetWindowAttributes a{};
    Window win = XCreateWindow(display_, root_, x, y, unsigned(w), unsigned(h), 0, CopyFromParent,
                               InputOutput, CopyFromParent, 0, &a);
    Pixmap pixmap = XCreatePixmap(display_, win, unsigned(w), unsigned(h),
                                  unsigned(DefaultDepth(display_, DefaultScreen(display_))));
    GC gc = XCreateGC(display_, pixmap, 0, nullptr);
    const Colour quads[4] = {tl, tr, bl, br};
    for (int q = 0; q < 4; ++q) {
      XSetForeground(display_, gc, (unsigned long)(quads[q].r << 16 | quads[q].g << 8 | quads[q].b));
      int qx = (q % 2) * (w / 2), qy = (q / 2) * (h / 2);
      XFillRectangle(display_, pixmap, gc, qx, qy, unsigned(q % 2 ? w - w / 2 : w / 2),
                     unsigned(q / 2 ? h - h / 2 : h / 2));
    }
    XSetWindowBackgroundPixmap(display_, win, pixmap);
    XFreeGC(display_, gc);
    XFreePixmap(display_, pixmap);
    if (map) XMapRaised(display_, win);
    XSync(display_, False);
    windows_.push_back(win);
    return win;
  }
  Window Solid(int x, int y, int w, int h, Colour c) { return Make(x, y, w, h, c, c, c, c); }

  Atom Intern(const char* name) { return XInternAtom(display_, name, False); }
  void SetTitle(Window w, const char* utf8) {
    XChangeProperty(display_, w, Intern("_NET_WM_NAME"), Intern("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(utf8), int(std::strlen(utf8)));
    XSync(display_, False);
  }
  void SetLongs(Window w, const char* name, Atom type, std::vector<long> items) {
    XChangeProperty(display_, w, Intern(name), type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(items.data()), int(items.size()));
    XSync(display_, False);
  }
  void Destroy(Window w) {
    XDestroyWindow(display_, w);
    XSync(display_, False);
    std::erase(windows_, w);
  }
  Window root() const { return root_; }

 private:
  Display* display_ = nullptr;
  Window root_ = 0;
  std::vector<Window> windows_;
};

}  // namespace screengrab_test
