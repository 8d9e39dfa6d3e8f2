// What the tests of the program `replayer` do with its windows through
// X11, as a window manager or a user would: find them by name, close them,
// read their pixels back. Header-only; include after the other headers
// (Xlib's macros None and Bool break C++ headers).
#pragma once

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <QImage>
#include <QPainter>
#include <QSet>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace player_test {

// Waits for `ready`, polling; the cap only ends a broken run.
inline bool eventually(const std::function<bool()>& ready) {
  for (int i = 0; i < 3000; ++i) {
    if (ready()) return true;
    usleep(20 * 1000);
  }
  return false;
}

inline std::string window_name(Display* display, Window window) {
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    name.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return name;
}

inline Window find_window(Display* display, Window under, const std::string& name) {
  if (window_name(display, under) == name) return under;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, under, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) found = find_window(display, children[i], name);
  if (children != nullptr) XFree(children);
  return found;
}

// The window system's close request.
inline void close_window(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

// `top` is stacked above `under` (both children of the root window).
inline bool stacked_above(Display* display, Window top, Window under) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return false;
  int top_at = -1, under_at = -1;
  for (unsigned int i = 0; i < count; ++i) {
    if (children[i] == top) top_at = int(i);
    if (children[i] == under) under_at = int(i);
  }
  if (children != nullptr) XFree(children);
  return top_at >= 0 && under_at >= 0 && top_at > under_at;
}

// The process that made a top-level window (_NET_WM_PID), or 0.
inline pid_t window_pid(Display* display, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  pid_t pid = 0;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                         &type, &format, &count, &after, &data) == Success &&
      data != nullptr && count == 1 && format == 32) {
    pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data != nullptr) XFree(data);
  return pid;
}

inline bool viewable(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// The shown top-level windows of `pid` other than `main` (a message the
// player shows is one; it is modal and holds back the main window's close).
inline std::vector<Window> other_windows(Display* display, pid_t pid, Window main) {
  std::vector<Window> found;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return found;
  for (unsigned int i = 0; i < count; ++i) {
    if (children[i] != main && window_pid(display, children[i]) == pid && viewable(display, children[i]))
      found.push_back(children[i]);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// The shown top-level windows from the bottom up, one line each (id,
// process, name): what a failed stacking check looked at.
inline std::string stacking_order(Display* display) {
  std::string order;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return order;
  for (unsigned int i = 0; i < count; ++i) {
    if (!viewable(display, children[i])) continue;
    order += std::to_string(children[i]) + " pid " + std::to_string(window_pid(display, children[i])) + " \"" +
             window_name(display, children[i]).substr(0, 60) + "\"\n";
  }
  if (children != nullptr) XFree(children);
  return order;
}

// The window's pixels as the X server holds them; a null image while it is
// not viewable.
inline QImage window_picture(Display* display, Window window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return {};
  XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (image == nullptr) return {};
  QImage picture;
  if (image->bits_per_pixel == 32) {
    // Depth 32: a window with an alpha channel (the player's messages).
    const QImage::Format format = attributes.depth == 32 ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
    picture = QImage(reinterpret_cast<const uchar*>(image->data), image->width, image->height, image->bytes_per_line,
                     format)
                  .copy();
  }
  XDestroyImage(image);
  return picture;
}

// `top` drawn over `picture` where it lies on the screen. Xvfb keeps no
// composed screen: the pixels of a window with alpha over another are
// undefined in the lower window's picture.
inline void draw_over(Display* display, QImage& picture, Window under, Window top) {
  const QImage top_picture = window_picture(display, top);
  int x = 0, y = 0;
  Window child = 0;
  if (top_picture.isNull() || !XTranslateCoordinates(display, top, under, 0, 0, &x, &y, &child)) return;
  QPainter painter(&picture);
  painter.drawImage(x, y, top_picture);
}

inline int colour_count(const QImage& picture) {
  QSet<QRgb> colours;
  for (int y = 0; y < picture.height(); y += 4)
    for (int x = 0; x < picture.width(); x += 4) colours.insert(picture.pixel(x, y));
  return static_cast<int>(colours.size());
}

}  // namespace player_test
