// The leak probe's places in system libraries' callbacks: kept apart from
// the Qt places, whose headers do not mix with Xlib's macros.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "platform/pulse_context.h"
#include "plugin/glx/glx_surface.h"
#include "platform/pulse_stream.h"
#include "scripts/tests/leak_probe.h"

namespace {

int fail(const char* what, const std::string& message) {
  std::fprintf(stderr, "leak_probe: %s: %s\n", what, message.c_str());
  return 1;
}

// 10 ms of sound play out at once; the bound only ends a run whose notice
// never comes, well before the test's own time-out.
constexpr std::chrono::seconds kDrainWait{30};

bool g_x_handler_ran = false;

int on_x_error(Display*, XErrorEvent*) {
  leak_77_bytes();
  g_x_handler_ran = true;
  return 0;
}

}  // namespace

// Our playback stream's drain notice runs on PulseAudio's main loop thread,
// called from libpulse's reply dispatch.
int leak_from_pulse_callback() {
  plat::Error error;
  auto context = plat::PulseContext::connect("leak_probe", &error);
  if (!context) return fail("connect", error.message);
  // Declared before the stream: a notice that comes late runs on the loop
  // thread until the stream is destroyed, which cancels it.
  std::promise<void> drained;
  plat::PulseFormat format;
  auto playback = plat::PulsePlayback::open(*context, "leak_probe", "out", format, 100, 2000,
                                            plat::PulsePlayback::Moves::allowed, &error);
  if (!playback) return fail("playback", error.message);
  std::vector<uint8_t> silence(format.frame_bytes() * 480);  // 10 ms
  if (!playback->write(silence.data(), silence.size(), &error)) return fail("write", error.message);
  if (!playback->notify_drained(
          [&] {
            leak_77_bytes();
            drained.set_value();
          },
          &error))
    return fail("drain", error.message);
  // The server drops the notice when the drain fails: a bound, so that the
  // run names what is missing rather than ending on the test's time-out.
  if (drained.get_future().wait_for(kDrainWait) != std::future_status::ready)
    return fail("drain", "the stream's drain notice did not arrive within " + std::to_string(kDrainWait.count()) +
                             " s of 10 ms of sound written to sink \"out\"");
  return 0;
}

int leak_from_x_error_handler() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return fail("display", "cannot open the display");
  XSetErrorHandler(on_x_error);
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 8, 8, 0, 0, 0);
  XDestroyWindow(display, window);
  XMapWindow(display, window);  // gone: the server answers BadWindow
  XSync(display, False);
  XCloseDisplay(display);
  return g_x_handler_ran ? 0 : fail("x error handler", "the server reported no error");
}

// The renders' GLX surface runs its set-up with the context current, after
// Mesa's GLX library and driver did their own allocations on the way.
int leak_from_glx_setup() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return fail("display", "cannot open the display");
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 64, 64, 0, 0, 0);
  XSync(display, False);
  bool ran = false;
  auto surface = glx::GlxSurface::create(window, "[leak_probe]", [&] {
    leak_77_bytes();
    ran = true;
    return true;
  });
  surface.reset();
  XDestroyWindow(display, window);
  XCloseDisplay(display);
  if (!ran) return fail("glx surface", "the set-up did not run: no OpenGL surface on the display's window");
  return 0;
}
