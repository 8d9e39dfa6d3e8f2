// The X side of ScreenGrab: one display connection of the plug-in's own and
// everything read through it (screen size, work area, the target's state
// and bounds, the pixels).
//
// Pixels come from the windows themselves, not from the screen: each window
// that is read is redirected with XComposite (automatic mode, so the server
// still shows it) and its window pixmap is read with XShmGetImage, or
// XGetImage where MIT-SHM is missing. A window stays redirected only while
// pictures read it. Windows that cover the target are
// therefore left out by construction; the target's own windows (transient
// for it, or its menus and tooltips) are drawn over it where they lie.
//
// What the server's windows are (stacking, geometry, map state, titles and
// ownership hints) is kept in a table current from X events
// (top_levels.h), so that a picture costs the pixel reads and no more
// round trips: the tree is read once, a window's properties when they
// change. A target inside a window manager's frame is answered from its
// frame's entry and what was read of the target itself (map state, size,
// place in the frame, window state, frame extents), read again only after
// an event of the target or of a window between it and the frame.
//
// X errors on this connection (a target destroyed between two requests)
// are caught and never reach Xlib's default handler; errors of every other
// connection go on to the handler installed before ours.
//
// Not thread-safe: one XSource belongs to one thread (the update thread).
// Pictures are 32-bit BGRX, top row first (XPicture).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin/screengrab/capture_rect.h"

namespace screengrab {

enum class TargetState { kGone, kNotShown, kShown };

struct TargetInfo {
  Rect bounds;             // frame bounds: geometry plus _NET_FRAME_EXTENTS
  bool maximised = false;  // _NET_WM_STATE holds both maximised states
};

// A picture as read. When one read gave all of it (the target's window
// covers the area and nothing is drawn over it, or the screen is read as
// it shows), `data` points at the read image itself, in the source's
// shared-memory segment, and holds until the source's next call: the
// picture is converted from there, not copied first. Otherwise the windows
// are composed into `composed` and `data` points there. `stride` is the
// distance of two rows in bytes (at least `width * 4`).
struct XPicture {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<uint8_t> composed;  // kept from picture to picture
};

// The server extensions a source may use; each one only where the server
// offers it. Without MIT-SHM images come through XGetImage; without
// XComposite windows are read in place, so what covers them shows.
struct XExtensions {
  bool shm = true;
  bool composite = true;
};

class XSource {
 public:
  // Null when the display cannot be opened. Calls XInitThreads first.
  static std::unique_ptr<XSource> Open(XExtensions use = {});
  ~XSource();
  XSource(const XSource&) = delete;
  XSource& operator=(const XSource&) = delete;

  // The RandR primary output's size when there is one, else the screen's.
  void ScreenSize(int* width, int* height);
  // The screen height below the bottom of _NET_WORKAREA; 0 without it.
  int TaskbarHeight(int screen_height);

  // kGone when `target` no longer exists; kNotShown when it is not viewable,
  // hidden (_NET_WM_STATE_HIDDEN) or has no size; else kShown with `info`.
  TargetState QueryTarget(uint64_t target, TargetInfo* info);

  // The area `rect` as the target sees it: black, the target's top-level
  // window, then its own windows above it. False when the target could not
  // be read (gone or unmapped meanwhile); `picture` then holds nothing
  // usable.
  bool GrabTarget(uint64_t target, const Rect& rect, XPicture* picture);

  // The area `rect` of the screen. A top-level window titled as one of
  // kExcludedTitles is left out: the other top-level windows are then
  // composed in stacking order on black. False when nothing could be read.
  bool GrabScreen(const Rect& rect, XPicture* picture);

  // The title and class name of `window` for the log (empty when none).
  void Describe(uint64_t window, std::string* title, std::string* class_name);

  // Asks the window manager to activate (and so restore) `window`; without
  // a window manager nothing happens.
  void Activate(uint64_t window);

  // The windows redirected now: those the last picture read (a destroyed
  // one is forgotten at the next read). Every other window is given back
  // to the server when a picture ends.
  size_t redirected_windows() const;

 private:
  // GrabTarget and GrabScreen before the windows they did not read are
  // unredirected.
  bool ReadTarget(uint64_t target, const Rect& rect, XPicture* picture);
  bool ReadScreen(const Rect& rect, XPicture* picture);

  struct State;
  explicit XSource(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// Titles of the windows whole-screen capture leaves out (UTF-8).
inline constexpr const char* kExcludedTitles[] = {"\xE7\x94\xBB\xE5\x9B\xBE\xE6\x9D\xBF",
                                                  "DrawingBoardTool"};

}  // namespace screengrab
