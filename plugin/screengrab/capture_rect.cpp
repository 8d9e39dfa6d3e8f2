/*
 * Works out which even-sized part of the screen to capture.
 */
#include "plugin/screengrab/capture_rect.h"

#include <algorithm>

namespace screengrab {

Rect WholeScreenRect(int screen_width, int screen_height) {
  return Rect{0, 0, screen_width - (screen_width & 1), screen_height - (screen_height & 1)};
}

bool TargetRect(const Rect& bounds, bool maximised, int screen_width, int screen_height,
                int taskbar_height, Rect* out) {
  Rect r = bounds;
  int work_bottom = screen_height - taskbar_height;
  // A bottom at or past the screen's own edge is not cut: with 1080 rows and a 40-row strip, 1048
  // becomes 1040 but 1080 stays.
  if (maximised && r.bottom > work_bottom && r.bottom < screen_height) r.bottom = work_bottom;

  bool across = (r.left >= 0 && r.left < screen_width) || (r.left <= 0 && r.right > 0);
  bool down = (r.top >= 0 && r.top < screen_height) || (r.top < 0 && r.bottom > 0);
  if (!across || !down) return false;

  r.left = std::max(r.left, 0);
  r.top = std::max(r.top, 0);
  r.right = std::min(r.right, screen_width);
  r.bottom = std::min(r.bottom, screen_height);
  // Needs the clipped edges: on a 1920-wide screen, 1419 to 1920 shrinks to 1919, while 100 to 601
  // grows to 602.
  if (r.width() % 2 != 0) r.right += r.right == screen_width ? -1 : 1;
  if (r.height() % 2 != 0) r.bottom += r.bottom == screen_height ? -1 : 1;
  *out = r;
  return true;
}

}  // namespace screengrab
