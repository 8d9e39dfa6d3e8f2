/*
 * Opens its own display connection, maps a window on it and reads the window's pixels back from
 * the server as 8-bit colours. The constructor returns only after the window is mapped, so pixels
 * can be read at once. The methods that change the window wait for the server, either for a
 * MapNotify event or through XSync, so a change has been processed before the test goes on.
 * Callers check ok() first, since the other methods use the display without testing it.
 */
#include "plugin/winrender/tests/x_test_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace winrender::testing {

namespace {
Display* dpy(void* d) { return static_cast<Display*>(d); }

// Scales one colour field of a pixel to 0 to 255, whatever its width. With the mask 0xF800 the
// shift is 11 and the maximum 31, so a field of 31 gives 255 and one of 16 gives 16 * 255 / 31 =
// 131.
int channel(unsigned long pixel, unsigned long mask) {
  // An empty mask has no lowest set bit: the loop below would not end on one.
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  unsigned long max = mask >> shift;
  return int(((pixel & mask) >> shift) * 255 / max);
}
}  // namespace

std::string to_string(const Rgb& c) {
  return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

bool near(const Rgb& a, const Rgb& b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

XTestWindow::XTestWindow(int width, int height) {
  // Xlib wants this before its other calls when several threads may use it.
  XInitThreads();
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  display_ = d;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, unsigned(width), unsigned(height),
                                 0, 0, 0);
  // The tests of a run share one display and put their windows at the same
  // place: what is drawn under another test's window is kept while mapped,
  // so that reading it back gives this window's pixels, not the other's.
  // Unmapped, it is dropped as without backing store: a render must still
  // draw its picture again when the window is mapped.
  XSetWindowAttributes keep{};
  keep.backing_store = WhenMapped;
  XChangeWindowAttributes(d, w, CWBackingStore, &keep);
  // Selected before mapping: otherwise the MapNotify could be missed and the loop below would wait
  // forever.
  XSelectInput(d, w, StructureNotifyMask);
  XMapWindow(d, w);
  for (;;) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == MapNotify && event.xmap.window == w) break;
  }
  // Set last, so ok() turns true only for a mapped window.
  window_ = w;
}

XTestWindow::~XTestWindow() {
  if (display_ == nullptr) return;
  destroy();
  XCloseDisplay(dpy(display_));
}

void XTestWindow::destroy() {
  // Lets the destructor run after a test has already destroyed the window.
  if (window_ == 0) return;
  XDestroyWindow(dpy(display_), Window(window_));
  XSync(dpy(display_), False);
  window_ = 0;
}

void XTestWindow::unmap() {
  XUnmapWindow(dpy(display_), Window(window_));
  XSync(dpy(display_), False);
}

void XTestWindow::map() {
  Display* d = dpy(display_);
  // The window must be unmapped here: mapping a mapped one sends no MapNotify, and the loop would
  // not return.
  XMapWindow(d, Window(window_));
  for (;;) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == MapNotify && event.xmap.window == Window(window_)) break;
  }
}

void XTestWindow::clear() {
  // A width and height of 0 reach to the window's edges; True asks for the expose event.
  XClearArea(dpy(display_), Window(window_), 0, 0, 0, 0, True);
  XSync(dpy(display_), False);
}

void XTestWindow::resize(int width, int height) {
  XResizeWindow(dpy(display_), Window(window_), unsigned(width), unsigned(height));
  XSync(dpy(display_), False);
}

Rgb XTestWindow::pixel(int x, int y) {
  XImage* image = XGetImage(dpy(display_), Window(window_), x, y, 1, 1, AllPlanes, ZPixmap);
  // Real channels are 0 to 255, so -1 marks a failed read.
  if (image == nullptr) return Rgb{-1, -1, -1};
  unsigned long value = XGetPixel(image, 0, 0);
  Rgb c{channel(value, image->red_mask), channel(value, image->green_mask),
        channel(value, image->blue_mask)};
  XDestroyImage(image);
  return c;
}

bool XTestWindow::capture(std::vector<uint32_t>* argb, int* width, int* height) {
  XWindowAttributes attributes{};
  // The size is asked of the server, so it follows an earlier resize().
  if (!XGetWindowAttributes(dpy(display_), Window(window_), &attributes)) return false;
  XImage* image = XGetImage(dpy(display_), Window(window_), 0, 0, unsigned(attributes.width),
                            unsigned(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  *width = attributes.width;
  *height = attributes.height;
  argb->resize(size_t(attributes.width) * size_t(attributes.height));
  for (int y = 0; y < attributes.height; ++y) {
    for (int x = 0; x < attributes.width; ++x) {
      const unsigned long value = XGetPixel(image, x, y);
      (*argb)[size_t(y) * size_t(attributes.width) + size_t(x)] =
          0xFF000000u | uint32_t(channel(value, image->red_mask)) << 16 |
          uint32_t(channel(value, image->green_mask)) << 8 | uint32_t(channel(value, image->blue_mask));
    }
  }
  XDestroyImage(image);
  return true;
}

// The deadline is tested after the read, so the pixel is read at least once and `seen` is always
// set.
bool XTestWindow::wait_for(int x, int y, const Rgb& expected, int tolerance, Rgb* seen) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    *seen = pixel(x, y);
    if (near(*seen, expected, tolerance)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace winrender::testing
