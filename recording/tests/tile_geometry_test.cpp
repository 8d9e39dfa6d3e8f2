/*
 * Checks the arithmetic that places a source picture in a layout rectangle and decides whether one
 * rectangle hides another. Layout rectangles are given as position and size, while a Placement
 * holds the left, top, right and bottom edges plus a crop margin per axis. Fit shrinks the
 * destination and crops nothing; fill keeps the whole rectangle and crops the source.
 */
#include "recording/blend/tile_geometry.h"

#include <gtest/gtest.h>

namespace frameblend {
namespace {

struct PlaceCase {
  const char* shows;
  LayoutRect layout;
  int srcW, srcH;
  FitMode mode;
  Placement expected;
};

TEST(PlaceSource, FitAndFillTable) {
  // Fit example: 640 x 480 in 320 x 180 is 240 wide, leaving (320 - 240) / 2 = 40 on each side. An
  // odd remainder rounds down: 300 - 225 = 75 gives a top margin of 37. Crops count source pixels:
  // 1000 - 996 leaves 2 per side.
  const PlaceCase cases[] = {
      {"fit, same aspect: the layout rectangle", {0, 0, 640, 360}, 1280, 720, FitMode::kFit, {0, 0, 640, 360, 0, 0}},
      {"fit, 4:3 into 16:9: bars left and right", {0, 0, 320, 180}, 640, 480, FitMode::kFit, {40, 0, 280, 180, 0, 0}},
      {"fit, 16:9 into 4:3: bars above and below", {10, 20, 400, 300}, 1280, 720, FitMode::kFit,
       {10, 20 + 37, 410, 20 + 37 + 225, 0, 0}},
      {"fill, 4:3 into 16:9: kept height 360, crop 60 top and bottom", {0, 0, 320, 180}, 640, 480, FitMode::kFill,
       {0, 0, 320, 180, 0, 60}},
      {"fill, 16:9 into 4:3: kept width 960, crop 160 left and right", {0, 0, 400, 300}, 1280, 720, FitMode::kFill,
       {0, 0, 400, 300, 160, 0}},
      {"fill, kept height 998 lowered to 996 so that each margin is even", {0, 0, 500, 499}, 1000, 1000,
       FitMode::kFill, {0, 0, 500, 499, 0, 2}},
      {"fill, same aspect: no crop", {640, 360, 640, 360}, 1920, 1080, FitMode::kFill, {640, 360, 1280, 720, 0, 0}},
  };
  for (const auto& c : cases) {
    Placement got;
    ASSERT_TRUE(PlaceSource(c.layout, c.srcW, c.srcH, c.mode, &got)) << c.shows;
    EXPECT_EQ(got, c.expected) << c.shows << ": got (" << got.left << "," << got.top << "," << got.right << ","
                               << got.bottom << ") crop " << got.cropX << "," << got.cropY;
  }
}

TEST(PlaceSource, CropMarginsAreAlwaysEven) {
  for (int srcH = 100; srcH < 140; ++srcH) {
    Placement p;
    ASSERT_TRUE(PlaceSource({0, 0, 97, 31}, 160, srcH, FitMode::kFill, &p));
    EXPECT_EQ((srcH - 2 * p.cropY) % 2, srcH % 2) << srcH;
    // The difference reduces to 2 * cropY, which is divisible by 4 exactly when cropY is even: a
    // margin of 60 gives 120, a margin of 1 gives 2.
    EXPECT_EQ(((srcH - (srcH - 2 * p.cropY))) % 4, 0) << srcH;
  }
}

// Zero or negative sizes on either side must be refused in both modes.
TEST(PlaceSource, NoAreaShowsNothing) {
  Placement p;
  EXPECT_FALSE(PlaceSource({0, 0, 320, 180}, 0, 480, FitMode::kFit, &p));
  EXPECT_FALSE(PlaceSource({0, 0, 320, 180}, 640, 0, FitMode::kFill, &p));
  EXPECT_FALSE(PlaceSource({0, 0, 0, 180}, 640, 480, FitMode::kFit, &p));
  EXPECT_FALSE(PlaceSource({0, 0, 320, -2}, 640, 480, FitMode::kFill, &p));
}

// Right and bottom edges are exclusive: a picture at 0 with width 640 ends before column 640.
// Partial cover is enough, as the corner case shares just 40 x 60 pixels.
TEST(PictureHides, OverlapHidesTouchingDoesNot) {
  struct Case {
    const char* shows;
    LayoutRect picture, other;
    bool hidden;
  } cases[] = {
      {"same rectangle", {0, 0, 640, 360}, {0, 0, 640, 360}, true},
      {"overlapping corner", {0, 0, 640, 360}, {600, 300, 640, 360}, true},
      {"small picture inside a big tile", {100, 100, 64, 36}, {0, 0, 1280, 720}, true},
      {"touching on the right edge", {0, 0, 640, 360}, {640, 0, 640, 360}, false},
      {"touching on the bottom edge", {0, 0, 640, 360}, {0, 360, 640, 360}, false},
      {"far apart", {0, 0, 100, 100}, {500, 500, 100, 100}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(PictureHides(c.picture, c.other), c.hidden) << c.shows;
}

}  // namespace
}  // namespace frameblend
