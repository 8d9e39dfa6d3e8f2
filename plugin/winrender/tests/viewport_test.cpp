/*
 * Checks where a picture is placed inside an area, comparing whole Viewport values. One test walks
 * a table through viewport_for_aspect, and the other calls fit_viewport, which takes no aspect
 * mode.
 */
#include <gtest/gtest.h>

#include "plugin/winrender/viewport.h"

namespace winrender {
namespace {

struct Case {
  const char* name;
  int W, H, w, h, aspx, aspy, orientation;
  Viewport expected;
};

TEST(Viewport, AspectModesAndOrientations) {
  // Fitting 1280x720 into 800x800 gives a height of 800 * 720 / 1280 = 450 and y = (800 - 450) / 2
  // = 175. Filling 640x640 gives a width of 1137 and x = (640 - 1137) / 2, cut toward zero to
  // -248.
  const Case cases[] = {
      {"stretch", 640, 480, 1280, 720, -1, -1, 0, {0, 0, 640, 480}},
      {"fixed 16:9 in a square", 800, 800, 320, 240, 16, 9, 0, {0, 175, 800, 450}},
      {"fixed 4:3 in a wide area", 1000, 300, 320, 240, 4, 3, 0, {300, 0, 400, 300}},
      {"fixed box equal to the area", 400, 300, 64, 64, 4, 3, 0, {0, 0, 400, 300}},
      {"fit, letterboxed", 800, 800, 1280, 720, 0, 0, 0, {0, 175, 800, 450}},
      {"fit, pillarboxed", 800, 400, 320, 240, 0, 0, 0, {133, 0, 533, 400}},
      {"fit, exact", 640, 360, 1280, 720, 0, 0, 0, {0, 0, 640, 360}},
      {"fill and crop, wide picture", 640, 640, 1280, 720, -2, -2, 0, {-248, 0, 1137, 640}},
      {"fill and crop, tall picture", 640, 360, 720, 1280, -2, -2, 0, {0, -388, 640, 1137}},
      {"orientation 90 forces fill and crop", 640, 640, 1280, 720, -1, -1, 90, {0, -248, 640, 1137}},
      {"orientation 270 too", 640, 640, 1280, 720, 16, 9, 270, {0, -248, 640, 1137}},
      {"orientation 180 keeps the mode", 640, 480, 1280, 720, -1, -1, 180, {0, 0, 640, 480}},
      {"large sizes do not overflow", 7680, 4320, 4096, 2160, 0, 0, 0, {0, 135, 7680, 4050}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(viewport_for_aspect(c.W, c.H, c.w, c.h, c.aspx, c.aspy, c.orientation), c.expected)
        << c.name;
  }
}

TEST(Viewport, FitIgnoresTheAspectMode) {
  EXPECT_EQ(fit_viewport(800, 800, 1280, 720), (Viewport{0, 175, 800, 450}));
  // A picture without a size has no ratio to keep, so the whole area is expected.
  EXPECT_EQ(fit_viewport(800, 800, 0, 0), (Viewport{0, 0, 800, 800}));
}

}  // namespace
}  // namespace winrender
