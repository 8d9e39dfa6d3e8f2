/*
 * Checks the capture geometry on literal numbers, with no X server. One table runs different
 * targets against a 1920x1080 screen and compares the returned flag and, where the target
 * overlaps, the rectangle. The refused bounds each touch a screen edge exactly, which pins the
 * half-open borders.
 */
#include "plugin/screengrab/capture_rect.h"

#include <gtest/gtest.h>

namespace screengrab {
namespace {

TEST(WholeScreenRect, OddExtentsLoseOneColumnAndRow) {
  EXPECT_EQ(WholeScreenRect(1365, 767), (Rect{0, 0, 1364, 766}));
  EXPECT_EQ(WholeScreenRect(1920, 1080), (Rect{0, 0, 1920, 1080}));
}

// One table row; `expected` is compared only when `overlaps` is true, so refused rows leave it
// empty.
struct TargetCase {
  const char* what;
  Rect bounds;
  bool maximised;
  int taskbar;
  bool overlaps;
  Rect expected;
};

TEST(TargetRect, Cases) {
  // In the first row the bottom, 1048, lies between the work area's 1040 and the screen's 1080, so
  // it is cut to 1040 before clipping.
  const int sw = 1920, sh = 1080;
  const TargetCase cases[] = {
      {"maximised with frame beyond the screen: cut at the work area, clipped",
       {-8, -8, 1928, 1048}, true, 40, true, {0, 0, 1920, 1040}},
      {"not maximised: not cut", {-8, -8, 1928, 1048}, false, 40, true, {0, 0, 1920, 1048}},
      {"maximised reaching the screen bottom: left as is", {0, 0, 1920, 1080}, true, 40, true,
       {0, 0, 1920, 1080}},
      {"501 wide ending at the right edge loses a column", {1419, 100, 1920, 300}, false, 0, true,
       {1419, 100, 1919, 300}},
      {"501 wide elsewhere gains a column", {100, 100, 601, 300}, false, 0, true,
       {100, 100, 602, 300}},
      {"odd height at the bottom edge loses a row", {0, 879, 200, 1080}, false, 0, true,
       {0, 879, 200, 1079}},
      {"odd height elsewhere gains a row", {0, 10, 200, 211}, false, 0, true, {0, 10, 200, 212}},
      {"partly left of the screen is clipped", {-100, 50, 300, 250}, false, 0, true,
       {0, 50, 300, 250}},
      {"right of the screen", {1920, 0, 2200, 200}, false, 0, false, {}},
      {"above the screen", {0, -300, 200, 0}, false, 0, false, {}},
      {"below the screen", {0, 1080, 200, 1200}, false, 0, false, {}},
      {"left of the screen", {-300, 0, 0, 200}, false, 0, false, {}},
  };
  for (const TargetCase& c : cases) {
    // No row expects these values, so a call that returns true without writing `out` fails the
    // comparison.
    Rect out{-1, -1, -1, -1};
    bool overlaps = TargetRect(c.bounds, c.maximised, sw, sh, c.taskbar, &out);
    EXPECT_EQ(overlaps, c.overlaps) << c.what;
    if (c.overlaps) {
      EXPECT_EQ(out, c.expected) << c.what;
      EXPECT_EQ(out.width() % 2, 0) << c.what;
      EXPECT_EQ(out.height() % 2, 0) << c.what;
    }
  }
}

}  // namespace
}  // namespace screengrab
