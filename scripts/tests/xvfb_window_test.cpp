// The Xvfb test service: a client reaches the display named by DISPLAY and
// gets a window mapped on it.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>

// Last: Xlib's macros (Bool, None, Status) break headers included after it.
#include <X11/Xlib.h>

namespace {

// Generous: only a hung server gets near it.
constexpr auto kEventLimit = std::chrono::seconds(30);

// Waits for the next event of any kind; false when none came in time.
bool next_event(Display* display, XEvent& event, std::chrono::steady_clock::time_point deadline) {
  while (XPending(display) == 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) < 0) return false;
  }
  XNextEvent(display, &event);
  return true;
}

TEST(XvfbService, WindowGetsMapped) {
  const char* name = std::getenv("DISPLAY");
  ASSERT_NE(name, nullptr) << "DISPLAY is not set: run under scripts/with-services.sh";
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr) << "cannot open display " << name;

  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 64, 48, 0,
                                      BlackPixel(display, DefaultScreen(display)),
                                      WhitePixel(display, DefaultScreen(display)));
  XSelectInput(display, window, StructureNotifyMask);
  XMapWindow(display, window);
  XFlush(display);

  bool mapped = false;
  auto deadline = std::chrono::steady_clock::now() + kEventLimit;
  XEvent event;
  while (!mapped && next_event(display, event, deadline))
    mapped = event.type == MapNotify && event.xmap.window == window;
  EXPECT_TRUE(mapped) << "no MapNotify for the window";

  XWindowAttributes attributes;
  ASSERT_NE(XGetWindowAttributes(display, window, &attributes), 0);
  EXPECT_EQ(attributes.map_state, IsViewable);
  EXPECT_EQ(attributes.width, 64);
  EXPECT_EQ(attributes.height, 48);

  XDestroyWindow(display, window);
  XCloseDisplay(display);
}

}  // namespace
