/*
 * Asks the X server whether the selection that a compositing manager holds for the default screen
 * has an owner.
 */
#include "compositing.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

bool compositing_manager_running() {
  // Initialised once: a failed open is remembered as null too, and later calls then answer true.
  static Display* display = [] {
    const char* name = std::getenv("DISPLAY");
    return name != nullptr && *name != '\0' ? XOpenDisplay(name) : nullptr;
  }();
  if (display == nullptr) return true;
  // The manager of screen n owns the selection "_NET_WM_CM_S<n>".
  char selection[32];
  // For screen 0 this gives "_NET_WM_CM_S0".
  std::snprintf(selection, sizeof selection, "_NET_WM_CM_S%d", DefaultScreen(display));
  const Atom atom = XInternAtom(display, selection, False);
  return XGetSelectionOwner(display, atom) != 0;
}
