// Pointer input for the tests and benchmarks that drive the program
// `replayer` from outside, as a user would: clicks at points of its windows
// through the XTest extension (the X server takes them as real input, so
// the program sees ordinary presses, releases and double clicks). Also the
// geometry of a program's windows. Header-only; include after the other
// headers (Xlib's macros None and Bool break C++ headers); link Xtst.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace player_test {

struct WindowRect {
  Window window = 0;
  int x = 0;  // on the root window
  int y = 0;
  int width = 0;
  int height = 0;
};

// The window's place on the root window; width 0 when it has none.
inline WindowRect root_rect(Display* display, Window window) {
  WindowRect rect;
  XWindowAttributes attributes{};
  Window child = 0;
  if (!XGetWindowAttributes(display, window, &attributes) ||
      !XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &rect.x, &rect.y, &child)) {
    return rect;
  }
  rect.window = window;
  rect.width = attributes.width;
  rect.height = attributes.height;
  return rect;
}

// The pointer to (x, y) of `window`, no button held.
inline void move_pointer(Display* display, Window window, int x, int y) {
  const WindowRect at = root_rect(display, window);
  XTestFakeMotionEvent(display, DefaultScreen(display), at.x + x, at.y + y, CurrentTime);
  XFlush(display);
}

// Left clicks at (x, y) of `window`; two make a double click.
inline void click(Display* display, Window window, int x, int y, int clicks = 1) {
  move_pointer(display, window, x, y);
  for (int i = 0; i < clicks; ++i) {
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
  }
  XFlush(display);
}

// The viewable windows under `top` that have no viewable window inside
// them and are at least `min_width` x `min_height`: the surfaces the
// participants' pictures are drawn into.
inline void viewable_leaves(Display* display, Window top, int min_width, int min_height,
                            std::vector<WindowRect>& found) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, top, &root, &parent, &children, &count)) return;
  bool inner = false;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    inner = true;
    viewable_leaves(display, children[i], min_width, min_height, found);
  }
  if (children != nullptr) XFree(children);
  if (inner) return;
  const WindowRect rect = root_rect(display, top);
  if (rect.width >= min_width && rect.height >= min_height) found.push_back(rect);
}

inline std::vector<WindowRect> viewable_leaves(Display* display, Window top, int min_width, int min_height) {
  std::vector<WindowRect> found;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, top, &root, &parent, &children, &count)) return found;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
      viewable_leaves(display, children[i], min_width, min_height, found);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// What a click at (x, y) of `window` would reach, for a test's failure
// message: the chain of windows under that point from the root down (id
// and place), and whether another client holds the pointer grabbed.
inline std::string pointer_report(Display* display, Window window, int x, int y) {
  const WindowRect at = root_rect(display, window);
  std::string report = "under the point:";
  Window from = DefaultRootWindow(display);
  for (int depth = 0; depth < 16; ++depth) {
    Window child = 0;
    int cx = 0, cy = 0;
    if (!XTranslateCoordinates(display, DefaultRootWindow(display), from, at.x + x, at.y + y, &cx, &cy, &child) ||
        child == 0)
      break;
    const WindowRect r = root_rect(display, child);
    char line[128];
    std::snprintf(line, sizeof line, " 0x%lx(%d,%d %dx%d)", static_cast<unsigned long>(child), r.x, r.y, r.width,
                  r.height);
    report += line;
    from = child;
  }
  const int grab = XGrabPointer(display, DefaultRootWindow(display), False, ButtonPressMask, GrabModeAsync,
                                GrabModeAsync, 0, 0, CurrentTime);
  if (grab == GrabSuccess) XUngrabPointer(display, CurrentTime);
  report += grab == AlreadyGrabbed ? "; the pointer is grabbed by another client" : "; no pointer grab";
  XSync(display, False);
  return report;
}

}  // namespace player_test
