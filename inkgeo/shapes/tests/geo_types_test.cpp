// Value types, pen codes and log texts shared by every shape.
#include "inkgeo/shapes/geo_types.h"

#include <gtest/gtest.h>

#include <string>

#include "inkgeo/shapes/draw_base.h"

namespace {

// The limit works on one side only: 0x3fff on both axes passes and 0x4000 on either one fails,
// while -5 and even INT32_MIN pass. A test for negative coordinates therefore cannot stand in for
// IsValid().
TEST(GeoPoint, ValidityFollowsTheCoordinateLimit) {
  struct Case {
    GEO_Point p;
    bool valid;
  } cases[] = {
      {kUnsetPoint, false},     {{0x3fff, 0x3fff}, true}, {{-5, 0}, true},
      {{0x4000, 0}, false},     {{0, 0x4000}, false},     {{INT32_MIN, INT32_MIN}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.p.IsValid(), c.valid) << c.p.x << "," << c.p.y;
}

// One axis may have no extent, so the bounds of a level or upright line count as valid, but a
// single point does not.
TEST(GeoRect, ValidityNeedsExtentOnOneAxisAndTheLimit) {
  struct Case {
    GEO_Rect r;
    bool valid;
  } cases[] = {
      {kUnsetRect, false},               // all -1
      {{0, 0, 0, 10}, true},             // zero width, positive height
      {{0, 0, 10, 0}, true},             // the reverse
      {{5, 5, 5, 5}, false},             // a point
      {{0, 0, 10, 0x4000}, false},       // bottom beyond the limit
      {{0, 0, 0x4000, 10}, false},       // right beyond the limit
      {{10, 10, 0, 0}, false},           // turned inside out
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.r.IsValid(), c.valid) << c.r.left << "," << c.r.top << "," << c.r.right << "," << c.r.bottom;
}

// Left and right take the x step, top and bottom the y step: 10 and 30 become 13 and 33, 20 and 40
// become 18 and 38, so the size stays 20 by 20.
TEST(GeoRect, OffsetMovesAllFourEdges) {
  GEO_Rect r{10, 20, 30, 40};
  r.Offset(3, -2);
  EXPECT_EQ(r, (GEO_Rect{13, 18, 33, 38}));
  EXPECT_EQ(r.TopLeft(), (GEO_Point{13, 18}));
  EXPECT_EQ(r.BottomRight(), (GEO_Point{33, 38}));
  GEO_Point p{1, 1};
  p.Offset(-2, 5);
  EXPECT_EQ(p, (GEO_Point{-1, 6}));
}

// Codes do not follow the order of the widths: 2, 7 and 12 hold codes 1 to 3, while 3, 6 and 9
// hold 4 to 6.
TEST(PenCodes, WidthsAndCodesMapBothWays) {
  struct Case {
    int32_t width;
    uint8_t code;
  } table[] = {{2, 1}, {7, 2}, {12, 3}, {3, 4}, {6, 5}, {9, 6}};
  for (const Case& c : table) {
    EXPECT_EQ(S_TransPenWidth(c.width), c.code) << c.width;
    EXPECT_EQ(S_TransPenCode(c.code), c.width) << int(c.code);
  }
  // The two directions fail differently: a width outside the table gives code 0, and an unknown
  // code gives width 100. Width 5 sent through both would come back as 100.
  for (int32_t width : {0, 1, 4, 5, 100}) EXPECT_EQ(S_TransPenWidth(width), 0) << width;
  for (int32_t code : {0, 7, 15, 255}) EXPECT_EQ(S_TransPenCode(code), 100) << code;
}

TEST(LinePointBlock, StartsUnsetAndClearKeepsThePoints) {
  MG_LinePointArry block;
  EXPECT_EQ(block.count, 0);
  for (const GEO_Point& p : block.points) EXPECT_EQ(p, kUnsetPoint);
  block.points[0] = {1, 2};
  block.count = 1;
  // Clear() resets the count alone, so old coordinates stay in the array and a reader must stop at
  // count.
  block.Clear();
  EXPECT_EQ(block.count, 0);
  EXPECT_EQ(block.points[0], (GEO_Point{1, 2}));
}

TEST(DrawActionParam, NewRecordAndIdentityOrder) {
  GEO_DrawActionParam a;
  EXPECT_EQ(a.streamId, 0);
  EXPECT_EQ(a.rect, kUnsetRect);
  EXPECT_EQ(a.previousRect, kUnsetRect);
  EXPECT_EQ(a.firstPoint, kUnsetPoint);
  EXPECT_EQ(a.currentPoint, kUnsetPoint);
  EXPECT_EQ(a.text, nullptr);
  // Four different numbers make a swap of two arguments show up in the checks below.
  a.SetGeoIndent(1401, 2, 3, 4);  // stream, source, owner, geo id
  EXPECT_EQ(a.streamId, 1401);
  EXPECT_EQ(a.sourceId, 2);
  EXPECT_EQ(a.ownerId, 3);
  EXPECT_EQ(a.geoId, 4);
}

TEST(LogTexts, FormatsAsTheLogLinesExpect) {
  EXPECT_STREQ(FormatPoint({3, -4}).c_str(), "pt(3,-4)");
  EXPECT_STREQ(FormatPointPair({1, 2}, {3, 4}).c_str(), "pt(1,2)->trPt(3,4)");
  EXPECT_STREQ(FormatRect({1, 2, 3, 4}).c_str(), "rect(1,2,3,4)");
  EXPECT_STREQ(FormatRectPair({1, 2, 3, 4}, {5, 6, 7, 8}).c_str(), "rect(1,2,3,4)->trRect(5,6,7,8)");
  // The colour is printed as a signed number: 0xff000000 is 4278190080, less 2^32 gives -16777216.
  EXPECT_STREQ(FormatPen(GEO_PenInfo(0xff000000, 7)).c_str(), "color:-16777216,linWidth:7");
  // The longest pair still fits, cut rather than overrun.
  GeoLogText t = FormatRectPair({INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN},
                                {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN});
  // Eight numbers of 11 characters and 22 of fixed text make 110 uncut. The size must stay
  // strictly below the array's, which leaves room for the closing zero.
  EXPECT_LT(std::string(t.c_str()).size(), sizeof t.text);
}

// Types 16 and 17 take pictures 5 and 6, ahead of 13 to 15, so the index cannot be had by
// subtracting 8. A type outside the table gives -1.
TEST(FlagPictures, GeoTypeChoosesTheBuiltInPicture) {
  struct Case {
    int32_t geoType;
    int32_t index;
  } table[] = {{8, 0},  {9, 1},  {10, 2}, {11, 3}, {12, 4}, {16, 5},
               {17, 6}, {13, 7}, {14, 8}, {15, 9}, {7, -1}, {18, -1}};
  for (const Case& c : table) EXPECT_EQ(GeoFlagPictureIndex(c.geoType), c.index) << c.geoType;
}

TEST(DrawRecords, NewCommandsStartWithUnsetGeometry) {
  DrawCommandParam c = MakeDrawCommand(CMD_REVERSE_POINT);
  EXPECT_EQ(c.head.cmdType, CMD_REVERSE_POINT);
  EXPECT_EQ(c.head.answerCount, 0);
  EXPECT_EQ(c.reversePoint.point, kUnsetPoint);
  EXPECT_EQ(c.reversePoint.transPoint, kUnsetPoint);
  EXPECT_EQ(c.reversePoint.centralPt, kUnsetPoint);
  c = MakeDrawCommand(CMD_CHECK_SELECT);
  EXPECT_EQ(c.checkSelect.transPoint, kUnsetPoint);
  EXPECT_EQ(c.checkSelect.shapeRect, kUnsetRect);
  EXPECT_EQ(c.checkSelect.points, nullptr);
  c = MakeDrawCommand(CMD_BOUND_CHECK);
  EXPECT_EQ(c.boundCheck.rectA, kUnsetRect);
  c = MakeDrawCommand(CMD_SETBLACKGROUND);
  // ASSERT stops at the first byte that is not zero, instead of reporting each one.
  for (char ch : c.path.path) ASSERT_EQ(ch, 0);  // a path is written into a cleared field
}

}  // namespace
