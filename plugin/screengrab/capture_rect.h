// The rectangle ScreenGrab captures: pure geometry on screen coordinates,
// no X calls. Thread-safe, no state.
#pragma once

namespace screengrab {

// Half-open on the right and bottom: width = right - left.
struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};

// The whole screen with one column and one row taken off an odd width or
// height, so the I420 planes divide evenly.
Rect WholeScreenRect(int screen_width, int screen_height);

// The captured area of a target whose frame bounds are `bounds`. A
// maximised target reaching below the work area (the screen less a
// `taskbar_height` strip at the bottom) is cut at the work area. False when
// the bounds do not overlap the screen. Otherwise `out` is the bounds
// clipped to the screen, each odd extent made even by moving the right or
// bottom edge out by one, or in by one where it lies on the screen's edge.
bool TargetRect(const Rect& bounds, bool maximised, int screen_width, int screen_height,
                int taskbar_height, Rect* out);

}  // namespace screengrab
