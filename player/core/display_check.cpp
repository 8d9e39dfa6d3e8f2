#include "player/core/display_check.h"

#include <X11/Xlib.h>

#include <cstdlib>

std::string display_problem() {
  // Several threads of the player open connections of their own (the
  // renders, the OpenGL warm-up): Xlib's locks before its first use.
  XInitThreads();
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && *platform != '\0' && std::string(platform).rfind("xcb", 0) != 0) return {};
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    return "replayer: no display (DISPLAY is not set); the player needs an X11 desktop session, or run it under "
           "Xvfb";
  }
  Display* display = XOpenDisplay(name);
  if (display == nullptr) {
    return std::string("replayer: cannot open the display \"") + name +
           "\"; check that the X server runs and that this user may use it";
  }
  XCloseDisplay(display);
  return {};
}
