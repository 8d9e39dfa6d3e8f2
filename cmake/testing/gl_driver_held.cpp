// Built into the test programs whose windows draw with OpenGL
// (replayer_gl_modules_held in cmake/Targets.cmake). Mesa's GLX library and
// its driver are loaded at run time and unloaded again: the driver with the
// last display connection that used it, the GLX library when the program
// ends, before the leak checker looks. What they kept could then neither be
// named nor reached, so the checker reported it as anybody's leak. Here the
// program loads them at its start through a connection of its own, open to
// the end, and keeps every module then loaded mapped until the checker is
// done: what Mesa keeps stays reachable or is named as Mesa's.
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <link.h>

namespace {

int keep_mapped(dl_phdr_info* info, size_t, void*) {
  if (info->dlpi_name != nullptr && info->dlpi_name[0] == '/')
    dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  return 0;
}

Display* hold_gl_driver() {
  XInitThreads();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  XVisualInfo wanted{};
  wanted.screen = DefaultScreen(display);
  int count = 0;
  XVisualInfo* visuals = XGetVisualInfo(display, VisualScreenMask, &wanted, &count);
  if (visuals != nullptr) {
    int use_gl = 0;
    glXGetConfig(display, visuals, GLX_USE_GL, &use_gl);
    XFree(visuals);
  }
  dl_iterate_phdr(&keep_mapped, nullptr);
  return display;
}

}  // namespace

// Reachable until the end (external, so that the compiler keeps it): the
// connection is the program's, not a leak.
Display* replayer_gl_driver_holder = hold_gl_driver();
