// The shape base: defaults, geo header, handles, turning, moving and
// sending, against the fake media framework.
#include "inkgeo/shapes/draw_base.h"

#include <gtest/gtest.h>

#include <cmath>

#include "inkgeo/shapes/tests/test_shape.h"
#include "inkgeo/testing/fake_avcore.h"

namespace {

using inkgeo::testing::FakeAvCore;
using inkgeo::testing::RecordingExit;
using inkgeo::testing::TestShape;

constexpr int32_t kBoard = 1401;
constexpr int32_t kSource = 1;
// Source 1 is shown at (100, 50) of the window, at 1:1.
constexpr GEO_Rect kSourceWindow{100, 50, 2000, 2000};
// 200 wide and 100 high with its centre at (200, 150); the handle, turning, selection and move
// expectations below are worked out from these numbers.
constexpr GEO_Rect kBox{100, 100, 300, 200};
constexpr int32_t kLocal = 2;  // the local participant's manage id

// A rectangle owned by the local participant, on a source the fake renders know, with the local
// client as the sharer. Tests that need another owner, type, status or role call Place or
// SetCallbackFun again.
class DrawBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inkgeo::testing::shape_fixture::ShowSource(kSourceWindow);
    shape.SetCallbackFun(&exit, &manager, /*share*/ 7, /*client*/ 7, kLocal);
    shape.Place(kBoard, kSource, kLocal, 0x1234, GEO_TYPE_RECT, kBox);
    shape.SetPen(0xff000000, 4);
  }

  // The shape is given pointers to the exit and the manager. Members are destroyed in reverse
  // order of declaration, so these two stand before the shape and outlive it.
  RecordingExit exit;
  GlobalSourceManage manager;
  TestShape shape;
};

TEST(DrawBaseNew, StartsWithNoIdentity) {
  TestShape s;
  EXPECT_EQ(s.GetGeoStatus(), GEO_STATUS_NONE);
  EXPECT_EQ(s.GetOwnerId(), -1);
  GEO_GeoIndent id = s.GetGeoIndent();
  EXPECT_EQ(id.streamId, -1);
  EXPECT_EQ(id.sourceId, -1);
  EXPECT_EQ(s.GetOptSquence(), 0xffff);
  // 255 stands for no deleter; StatusChangesResetDeleteBookkeeping expects the same value once a
  // deleted shape is finished again.
  EXPECT_EQ(s.GetDeleteUserId(), 255);
  EXPECT_EQ(s.lastLayer(), 2);
  GEO_Rect r;
  s.GetGeoRect(&r);
  EXPECT_EQ(r, kUnsetRect);
  EXPECT_EQ(s.angle(), 0.0f);
  EXPECT_FALSE(s.GetSelect());
  EXPECT_EQ(s.GetGeoType(), 0);
  EXPECT_EQ(s.manageId(), -1);
  EXPECT_EQ(s.editAnchor(), kUnsetPoint);
  EXPECT_EQ(s.cmdBufferCapacity(), 128);
  EXPECT_TRUE(s.undoHistory().empty());
}

// ------------------------------------------------------------ geo header

TEST(GeoHeader, StatusSelectionAndNibblesAsOnTheWire) {
  // Byte 0 has the selected flag in bit 0, the header state in bits 1-2 and the geo type above
  // them. Text is type 7, so 7 << 3 = 0x38; a selected box still being drawn adds 2 for state 1
  // and 1 for the flag, which gives 0x3b.
  struct Case {
    int32_t status;
    bool selected;
    uint8_t byte0;
  } table[] = {
      {GEO_STATUS_DRAWING, true, 0x3b},   // header state 1, selected
      {GEO_STATUS_NONE, false, 0x3a},
      {GEO_STATUS_FINISH, false, 0x38},   // state 0
      {GEO_STATUS_MOVE, false, 0x38},
      {GEO_STATUS_DELETE, false, 0x3c},   // state 2
      {GEO_STATUS_INVALID, false, 0x3c},
  };
  for (const Case& c : table) {
    TestShape s;
    s.Place(kBoard, 3, 2, 0x1234, GEO_TYPE_TEXT, kBox, c.status);
    s.SetSelect(0, c.selected);
    uint8_t bytes[4] = {};
    ASSERT_EQ(s.SerlizeGeoHeaderInfo(bytes, 4), 4);
    EXPECT_EQ(bytes[0], c.byte0) << "status " << c.status;
    EXPECT_EQ(bytes[1], 0x32);  // source 3 high, owner 2 low
    // The geo id 0x1234 travels low byte first.
    EXPECT_EQ(bytes[2], 0x34);
    EXPECT_EQ(bytes[3], 0x12);

    GEO_GeoIndent id;
    id.streamId = 99;
    // Starts as the opposite of the expected value, so the check below fails if the parser does
    // not write it.
    bool selected = !c.selected;
    int32_t state = -1;
    ASSERT_EQ(MediaDrawBase::S_UnSerlizeGeoHeaderInfo(bytes, 4, &id, &selected, &state), 4);
    EXPECT_EQ(id.geoType, GEO_TYPE_TEXT);
    EXPECT_EQ(id.sourceId, 3);
    EXPECT_EQ(id.ownerId, 2);
    EXPECT_EQ(id.geoId, 0x1234);
    EXPECT_EQ(id.streamId, 99);  // left as it was
    EXPECT_EQ(selected, c.selected);
    // Only the reduced state comes back, not the sender's status: FINISH and MOVE both arrive as
    // 0, DELETE and INVALID both as 2.
    EXPECT_EQ(state, (c.byte0 >> 1) & 3);
  }
}

TEST(GeoHeader, ShortOrMissingBufferIsRefusedUntouched) {
  TestShape s;
  uint8_t bytes[4] = {0xaa, 0xaa, 0xaa, 0xaa};
  EXPECT_EQ(s.SerlizeGeoHeaderInfo(bytes, 3), -1);
  EXPECT_EQ(bytes[0], 0xaa);
  EXPECT_EQ(s.SerlizeGeoHeaderInfo(nullptr, 4), -1);
  GEO_GeoIndent id;
  EXPECT_EQ(MediaDrawBase::S_UnSerlizeGeoHeaderInfo(bytes, 3, &id, nullptr, nullptr), -1);
  EXPECT_EQ(MediaDrawBase::S_UnSerlizeGeoHeaderInfo(nullptr, 4, &id, nullptr, nullptr), -1);
  // A new indent has source -1, so a refused header has not written the source.
  EXPECT_EQ(id.sourceId, -1);
}

// ------------------------------------------------------------ small rules

TEST(DrawBaseRules, CommandTypeStatusAndPen) {
  // Text (7) gives command 5, the packet type that a text box is made from. Types 4 and 1 share
  // command 0 with the unset type 0, so a 0 does not tell which type was asked about.
  struct TypeCase {
    int32_t geoType, cmdType;
  } types[] = {{22, 14}, {7, 5}, {2, 1}, {4, 0}, {1, 0}, {0, 0}};
  for (const TypeCase& c : types) EXPECT_EQ(MediaDrawBase::getCmdType(c.geoType), c.cmdType) << c.geoType;

  // Button down and move keep their numbers. The other values, among them the one-step placement 4
  // and an unset 0, give 3, so a shape placed in one step is sent as already ended.
  struct StatusCase {
    int32_t mouse, cmd;
  } statuses[] = {{1, 1}, {2, 2}, {0, 3}, {3, 3}, {4, 3}};
  for (const StatusCase& c : statuses) EXPECT_EQ(MediaDrawBase::getCmdStatus(c.mouse), c.cmd) << c.mouse;

  // The width given to SetPen is not always the one that GetPenInfo reports. A text box's width is
  // its font size, so 12 comes back as a line of 3; an arrow line of width 2 comes back as 4,
  // while 7 stays 7.
  struct PenCase {
    int32_t geoType;
    int16_t width, drawn;
  } pens[] = {{GEO_TYPE_ARROW_LINE, 7, 7}, {GEO_TYPE_ARROW_LINE, 2, 4}, {GEO_TYPE_TEXT, 12, 3},
              {GEO_TYPE_LINE, 7, 7},       {GEO_TYPE_RECT, 9, 9}};
  for (const PenCase& c : pens) {
    TestShape s;
    s.Place(kBoard, 0, 0, 0, c.geoType, kBox);
    s.SetPen(0xff00ff66, c.width);
    GEO_PenInfo pen = s.GetPenInfo();
    EXPECT_EQ(pen.lineWidth, c.drawn) << c.geoType << " width " << c.width;
    EXPECT_EQ(pen.color, 0xff00ff66u);
  }
}

// The test is made on each axis by itself and is strict: (9, -9) is near although its straight
// distance is about 12.7, while (10, 0) is not.
TEST(DrawBaseRules, NearMeansBothDistancesBelowTen) {
  GEO_Point o{0, 0};
  struct Case {
    GEO_Point p;
    bool near;
  } table[] = {{{9, -9}, true}, {{10, 0}, false}, {{0, -10}, false}, {{-9, 9}, true}};
  for (const Case& c : table) EXPECT_EQ(MediaDrawBase::isNearPoint(&o, &c.p), c.near) << c.p.x << "," << c.p.y;
}

// The angle is rounded to the nearest step of 45 degrees and the handle moves on that many places,
// wrapping within 1 to 8: 22 degrees is no step, 23 is one, and -450 is ten steps back, from 1 to
// 7. Handles 0, 9 and 10 are not resize handles and stay as they are, and an angle that is not a
// number turns nothing.
TEST(DrawBaseRules, RotatedHandleAdvancesEvery45Degrees) {
  struct Case {
    int32_t handle;
    float angle;
    int32_t turned;
  } table[] = {
      {1, 90.0f, 3},  {1, 30.0f, 2},  {1, -30.0f, 8}, {1, 22.0f, 1},  {1, 23.0f, 2},   {8, 45.0f, 1},
      {5, 180.0f, 1}, {1, 0.0f, 1},   {9, 90.0f, 9},  {0, 90.0f, 0},  {10, 90.0f, 10}, {1, 450.0f, 3},
      {1, -450.0f, 7}, {1, NAN, 1},
  };
  for (const Case& c : table)
    EXPECT_EQ(MediaDrawBase::getRotatedFlagIndex(c.handle, c.angle), c.turned) << c.handle << " at " << c.angle;
}

TEST(DrawBaseRules, RotateAngleOfADragInWholeDegrees) {
  TestShape s;
  // No drag in the table gives 33, so that value in a result can only be the shape's own angle,
  // kept.
  s.SetAngle(33.0f);
  GEO_Point centre{0, 0}, start{0, -100};
  // The angle runs around the centre from start to current, with y growing downwards: from
  // straight above the centre to its right is 90, to its left -90.
  struct Case {
    GEO_Point start, current;
    float angle;
  } table[] = {
      {start, {100, 0}, 90.0f},
      {start, {-100, 0}, -90.0f},
      {start, {1, -100}, 0.0f},     // 0.57 degrees, truncated
      {start, {0, 100}, 180.0f},
      {start, {100, -100}, 45.0f},
      {start, start, 0.0f},         // no drag
      // No angle is defined at the centre: the shape keeps its own.
      {start, centre, 33.0f},
      {centre, {100, 0}, 33.0f},
  };
  for (const Case& c : table)
    EXPECT_EQ(s.getRotateAngle(c.start, centre, c.current), c.angle) << c.current.x << "," << c.current.y;
}

TEST(DrawBaseRules, RotationHandleSitsAboveTheFrame) {
  // The handle is centred 52 units above the top edge: x is (100 + 300) / 2 = 200, y is 100 - 52 =
  // 48. Unset bounds have no handle, and the result is the unset point.
  EXPECT_EQ(MediaDrawBase::getRotateFlagPos(&kBox), (GEO_Point{200, 48}));
  EXPECT_EQ(MediaDrawBase::getRotateFlagPos(&kUnsetRect), kUnsetPoint);
  // The two corners may come in any order; the smaller x and y become left and top.
  EXPECT_EQ(MediaDrawBase::getRectFromTwoPoint({5, 1}, {2, 9}), (GEO_Rect{2, 1, 5, 9}));
}

// ------------------------------------------------------------ handles and hit tests

TEST_F(DrawBaseTest, HandleUnderAPointOfAnUnturnedFrame) {
  // Handles 1 to 8 run clockwise from the top left corner, 9 is the rotation handle, 10 is the
  // frame away from any handle, and 0 is a miss. (104, 97) is 4 and 3 units from the corner (100,
  // 100), both below ten, so it is handle 1. The frame reaches a little past the bounds: a line
  // answers 10 at (305, 150).
  struct Case {
    int32_t geoType;
    GEO_Point p;
    int32_t handle;
  } table[] = {
      {GEO_TYPE_RECT, {104, 97}, 1},  {GEO_TYPE_RECT, {200, 95}, 2},  {GEO_TYPE_RECT, {295, 105}, 3},
      {GEO_TYPE_RECT, {305, 150}, 4}, {GEO_TYPE_RECT, {300, 200}, 5}, {GEO_TYPE_RECT, {200, 203}, 6},
      {GEO_TYPE_RECT, {100, 200}, 7}, {GEO_TYPE_RECT, {95, 150}, 8},  {GEO_TYPE_RECT, {200, 48}, 9},
      {GEO_TYPE_RECT, {150, 150}, 10}, {GEO_TYPE_RECT, {500, 500}, 0},
      {GEO_TYPE_RECT, {104, 130}, 10},  // on the left edge, but near no handle
      // Lines and the laser have no resize handles.
      {GEO_TYPE_LASER, {104, 97}, 10}, {GEO_TYPE_LINE, {305, 150}, 10}, {GEO_TYPE_ARROW_LINE, {200, 48}, 9},
  };
  for (const Case& c : table) {
    shape.Place(kBoard, kSource, kLocal, 1, c.geoType, kBox);
    GEO_Point p = c.p;
    EXPECT_EQ(shape.CheckIsCanEdite(&p), c.handle) << c.geoType << " at " << c.p.x << "," << c.p.y;
  }
  // An unturned shape asks the renders nothing.
  EXPECT_TRUE(FakeAvCore::Instance().commands().empty());
}

TEST_F(DrawBaseTest, TurnedFrameReportsTheTurnedHandleAndKeepsItsOwn) {
  shape.SetAngle(90.0f);
  // The top-left corner (100, 100), turned by 90 degrees around (200, 150).
  GEO_Point p{250, 50};
  // The point is turned back to (100, 100), where it meets handle 1. The answer then moves on by
  // 90 / 45 = 2 places to 3, where the corner appears on screen, while editHandle keeps 1, the
  // corner in the shape's own unturned frame.
  EXPECT_EQ(shape.CheckIsCanEdite(&p), 3);
  EXPECT_EQ(shape.editHandle(), 1);
  // Fetched before the frame checks below, which turn their points too and would raise the count.
  auto turns = FakeAvCore::Instance().commands(CMD_REVERSE_POINT);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].command.reversePoint.centralPt, (GEO_Point{200, 150}));
  EXPECT_EQ(turns[0].command.reversePoint.angle, 90.0f);
  EXPECT_EQ(turns[0].command.head.sourceId, kSource);
  EXPECT_TRUE(shape.checkPointInSelectFlageRect(&p));
  GEO_Point outside{200, 300};  // turned back: (350, 150), beyond the frame
  EXPECT_FALSE(shape.checkPointInSelectFlageRect(&outside));
}

TEST_F(DrawBaseTest, FailedTurnFindsNoHandleAndKeepsTheStoredOne) {
  GEO_Point corner{104, 97};
  ASSERT_EQ(shape.CheckIsCanEdite(&corner), 1);
  // The first hit, on the unturned shape, stored handle 1. Now the point has to be turned by the
  // renders, which do not know source 5, so the answer is 0 and the stored handle stays. Place
  // must keep the angle set here: at angle 0 the corner would be found again without asking the
  // renders.
  shape.SetAngle(45.0f);
  shape.Place(kBoard, /*source unknown to the renders*/ 5, kLocal, 1, GEO_TYPE_RECT, kBox);
  EXPECT_EQ(shape.CheckIsCanEdite(&corner), 0);
  EXPECT_EQ(shape.editHandle(), 1);
  EXPECT_FALSE(shape.checkPointInSelectFlageRect(&corner));
}

TEST_F(DrawBaseTest, PointInBoundsIsWidenedByHalfTheLineWidth) {
  // Half of 9 is 4 in whole numbers, so the rectangle accepts x from 96 to 304 and y from 96 to
  // 204, edges included. A text box is not widened, since its pen width is a font size: 99 is
  // outside, while the edge itself is inside.
  shape.SetPen(0xff000000, 9);  // half: 4
  struct Case {
    int32_t geoType;
    GEO_Point p;
    bool in;
  } table[] = {{GEO_TYPE_RECT, {96, 100}, true},  {GEO_TYPE_RECT, {95, 100}, false},
               {GEO_TYPE_RECT, {304, 204}, true}, {GEO_TYPE_TEXT, {99, 100}, false},
               {GEO_TYPE_TEXT, {100, 200}, true}};
  for (const Case& c : table) {
    shape.Place(kBoard, kSource, kLocal, 1, c.geoType, kBox);
    GEO_Point p = c.p;
    EXPECT_EQ(shape.checkPointInRect(&p), c.in) << c.geoType << " at " << c.p.x << "," << c.p.y;
  }
}

// ------------------------------------------------------------ selection frame

TEST_F(DrawBaseTest, SelectionFrameOfALocalShape) {
  shape.SetAngle(30.0f);
  ASSERT_EQ(shape.DrawSelectedFlage(1), 0);
  auto drawn = FakeAvCore::Instance().elements();
  ASSERT_EQ(drawn.size(), 1u);
  const DrawElementParam& e = drawn[0].element;
  EXPECT_EQ(drawn[0].streamId, kBoard);
  EXPECT_EQ(e.elementType, ELEMENT_RECTANGLES);
  EXPECT_EQ(e.selectType, 255);
  EXPECT_EQ(e.sourceId, kSource);
  EXPECT_EQ(e.drawFlag, 1);
  EXPECT_EQ(e.transFlag, 1);
  // The frame has a colour and width of its own; the shape's pen is 0xff000000 with width 4.
  EXPECT_EQ(e.color, 0xff02fafbu);
  EXPECT_EQ(e.penWidth, 2);
  EXPECT_EQ(e.layerPos, LAYER_UP);
  EXPECT_EQ(e.angle, 30.0f);
  EXPECT_EQ(e.centralPt, (GEO_Point{200, 150}));
  EXPECT_EQ(e.rectangles.rect, kBox);
  EXPECT_EQ(e.rectangles.polygonType, 0);
  EXPECT_EQ(e.rectangles.fillType, 3);
  EXPECT_EQ(e.rectangles.rotateHandle, 1);
  // The renders answer with the source they drew on, but DrawSelectedFlage gave 0 above, so its
  // caller does not see this id.
  EXPECT_EQ(drawn[0].result, kSource);
}

TEST_F(DrawBaseTest, SelectionFrameCases) {
  // An unturned frame has no centre; a frame without width or height gets one unit.
  shape.Place(kBoard, kSource, kLocal, 1, GEO_TYPE_LINE, {100, 100, 100, 200});
  // The argument is passed on as the element's drawFlag, which the last check of this test reads
  // back as 0.
  shape.DrawSelectedFlage(0);
  // Another participant's shape and invalid bounds get nothing.
  shape.Place(kBoard, kSource, kLocal + 1, 1, GEO_TYPE_RECT, kBox);
  shape.DrawSelectedFlage(1);
  shape.Place(kBoard, kSource, kLocal, 1, GEO_TYPE_RECT, kUnsetRect);
  // Nothing is drawn for unset bounds, yet the answer is 0 as for a drawn frame, so the result
  // does not say whether a frame appeared.
  EXPECT_EQ(shape.DrawSelectedFlage(1), 0);

  auto drawn = FakeAvCore::Instance().elements();
  // Three calls were made and only the first one left an element.
  ASSERT_EQ(drawn.size(), 1u);
  EXPECT_EQ(drawn[0].element.centralPt, (GEO_Point{0, 0}));
  EXPECT_EQ(drawn[0].element.rectangles.rect, (GEO_Rect{100, 100, 101, 200}));
  EXPECT_EQ(drawn[0].element.drawFlag, 0);
}

// ------------------------------------------------------------ turning points

TEST_F(DrawBaseTest, TurningAPointGoesThroughTheRenders) {
  GEO_Point centre{100, 100}, p{100, 50}, out;
  // An angle this close to zero counts as no turn: the point is copied and the renders are not
  // asked.
  EXPECT_EQ(MediaDrawBase::getRotateAfterPos(kBoard, kSource, &centre, &p, 0.0001f, &out), 0);
  EXPECT_EQ(out, p);
  EXPECT_TRUE(FakeAvCore::Instance().commands().empty());

  // This direction turns a point back. (100, 50) lies 50 above the centre and lands 50 to its
  // left, at (50, 100).
  EXPECT_EQ(MediaDrawBase::getRotateAfterPos(kBoard, kSource, &centre, &p, 90.0f, &out), 0);
  EXPECT_EQ(out, (GEO_Point{50, 100}));
  // The same point is both input and output here, so the input has to be read before the result is
  // written. Turning forward uses the same render command with the angle negated, which is why the
  // second command holds -90.
  EXPECT_EQ(MediaDrawBase::getCenterMoveVector(kBoard, kSource, &centre, &out, 90.0f, &out), 0);
  EXPECT_EQ(out, p);  // forward again
  auto turns = FakeAvCore::Instance().commands(CMD_REVERSE_POINT);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[1].command.reversePoint.angle, -90.0f);

  // A missing stream answers its code, and the out point is what the renders left.
  EXPECT_EQ(MediaDrawBase::getRotateAfterPos(1450, kSource, &centre, &p, 90.0f, &out), -9991);
  // The failed call replaced the (100, 50) that was left in out, so a caller has to look at the
  // return value before using the point.
  EXPECT_EQ(out, kUnsetPoint);
}

// ------------------------------------------------------------ window points and moves

TEST_F(DrawBaseTest, WindowPointToSourcePoint) {
  GEO_Point out;
  EXPECT_EQ(shape.getPointOnSourcePos(kBoard, kSource, {150, 80}, &out), 0);
  // The source starts at (100, 50) of the window at 1:1, so (150, 80) becomes (50, 30).
  EXPECT_EQ(out, (GEO_Point{50, 30}));
  // Outside the source's part of the window, on source 0 and an unset point.
  EXPECT_EQ(shape.getPointOnSourcePos(kBoard, kSource, {50, 80}, &out), -1);
  EXPECT_EQ(shape.getPointOnSourcePos(kBoard, 0, {150, 80}, &out), -1);
  // Counted first, to show that an unset point is refused before the renders are asked.
  size_t asked = FakeAvCore::Instance().commands().size();
  EXPECT_EQ(shape.getPointOnSourcePos(kBoard, kSource, kUnsetPoint, &out), -1);
  EXPECT_EQ(FakeAvCore::Instance().commands().size(), asked);
}

TEST_F(DrawBaseTest, MoveCheckAsksWithTheMovedBounds) {
  GEO_Point v{5, -7};
  // Success is the id of the source, not 0, so a caller must not test this result for zero.
  EXPECT_EQ(shape.checkMoveRectValid(&v), kSource);
  auto checks = FakeAvCore::Instance().commands(CMD_BOUND_CHECK);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].command.boundCheck.rectA, (GEO_Rect{105, 93, 305, 193}));
  EXPECT_EQ(checks[0].command.boundCheck.transFlag, 1);
  EXPECT_EQ(checks[0].command.head.sourceId, kSource);
  EXPECT_EQ(shape.bounds(), kBox);  // only asked
}

TEST_F(DrawBaseTest, LocalMoveStepsMeasureFromTheLastSourcePoint) {
  GEO_DrawActionParam down;
  down.streamId = kBoard;
  down.mouseStatus = GEO_MOUSE_DOWN;
  down.currentPoint = {300, 200};  // window; source (200, 150)
  GEO_Point first, vector;
  ASSERT_EQ(shape.getMoveVector(&down, &first, &vector), 0);
  // The first point of a rectangle is its top left corner, not the point where the mouse went
  // down.
  EXPECT_EQ(first, (GEO_Point{100, 100}));
  EXPECT_EQ(vector, (GEO_Point{0, 0}));
  EXPECT_EQ(down.currentPoint, (GEO_Point{200, 150}));  // converted in place

  GEO_DrawActionParam move = down;
  move.mouseStatus = GEO_MOUSE_MOVE;
  // In source coordinates this is (210, 145). Measured from the (200, 150) that the shape
  // remembers from the button down, the vector is (10, -5).
  move.currentPoint = {310, 195};
  ASSERT_EQ(shape.getMoveVector(&move, &first, &vector), 0);
  EXPECT_EQ(vector, (GEO_Point{10, -5}));
  EXPECT_TRUE(shape.forceFinishedBy.empty());
}

TEST_F(DrawBaseTest, LocalButtonUpOffTheSourceFinishesTheShape) {
  shape.Place(kBoard, kSource, kLocal, 1, GEO_TYPE_RECT, kBox, GEO_STATUS_MOVE);
  GEO_DrawActionParam up;
  up.streamId = kBoard;
  up.mouseStatus = GEO_MOUSE_UP;
  up.currentPoint = {10, 10};  // not on the source
  GEO_Point first, vector = kUnsetPoint;
  // The point cannot be converted, but a button up still ends the drag. The shape is therefore
  // finished in the local participant's name although the step fails, and the vector is left
  // alone.
  EXPECT_EQ(shape.getMoveVector(&up, &first, &vector), -2);
  ASSERT_EQ(shape.forceFinishedBy.size(), 1u);
  EXPECT_EQ(shape.forceFinishedBy[0], kLocal);
  EXPECT_EQ(vector, kUnsetPoint);

  GEO_DrawActionParam move = up;
  move.mouseStatus = GEO_MOUSE_MOVE;
  EXPECT_EQ(shape.getMoveVector(&move, &first, &vector), -2);
  // The count is still the one from the button up: a move off the source fails with the same -2
  // but does not finish the shape, so the drag can go on when the mouse returns.
  EXPECT_EQ(shape.forceFinishedBy.size(), 1u);
}

// The vector is corrected by the difference between the two first points, so both copies end at
// the same place. With the sender at (90, 105) and a vector of (10, 20) the target is (100, 125);
// from the local (100, 100) that is (0, 25).
TEST_F(DrawBaseTest, ReceivedMoveIsCorrectedToTheSendersFirstPoint) {
  struct Case {
    GEO_Point senderFirst;
    int32_t mouse;
    GEO_Point vector;
  } table[] = {
      {{100, 100}, GEO_MOUSE_MOVE, {10, 20}},  // the copies agree: the sender's vector
      {{90, 105}, GEO_MOUSE_MOVE, {0, 25}},    // land where the sender's copy is
      {{100, 100}, GEO_MOUSE_UP, {10, 20}},
  };
  for (const Case& c : table) {
    TestShape s;
    s.Place(kBoard, kSource, 3, 1, GEO_TYPE_RECT, kBox, GEO_STATUS_MOVE);
    GEO_DrawActionParam a;
    a.streamId = kBoard;
    a.fromRemote = 1;
    a.mouseStatus = c.mouse;
    a.firstPoint = c.senderFirst;
    a.currentPoint = {10, 20};
    GEO_Point first, vector;
    ASSERT_EQ(s.getMoveVector(&a, &first, &vector), 0);
    EXPECT_EQ(first, (GEO_Point{100, 100}));
    EXPECT_EQ(vector, c.vector) << c.senderFirst.x << "," << c.senderFirst.y;
    EXPECT_EQ(s.forceFinishedBy.size(), c.mouse == GEO_MOUSE_UP ? 1u : 0u);
    if (c.mouse == GEO_MOUSE_UP) {
      // A received button up finishes the shape as user 255, where a local one passes the local
      // manage id.
      EXPECT_EQ(s.forceFinishedBy[0], 255);
    }
  }
  // Received steps are already in source coordinates, so the renders are not asked to convert
  // anything.
  EXPECT_TRUE(FakeAvCore::Instance().commands().empty());
}

// ------------------------------------------------------------ sending

TEST_F(DrawBaseTest, PacketsGoToEveryoneFromTheSharerElseToTheSharer) {
  struct Case {
    int32_t share, client;
    // The wait is what the caller asks for and sentWait what reaches the exit. START and END raise
    // it to 30 when it is lower, so 10 becomes 30 and 300 stays, while CONTINUE passes it on
    // unchanged, even 0.
    int32_t cmdStatus, wait;
    int32_t user, sentWait;
  } table[] = {
      {7, 7, GEO_CMD_STATUS_END, 0, 0, 30},     // sharer broadcasts; edges wait at least 30
      {7, 7, GEO_CMD_STATUS_START, 10, 0, 30},
      {7, 7, GEO_CMD_STATUS_CONTINUE, 0, 0, 0},
      {7, 7, GEO_CMD_STATUS_END, 300, 0, 300},
      {7, 9, GEO_CMD_STATUS_END, 0, 7, 30},     // to the sharer, who relays
      {7, 9, GEO_CMD_STATUS_CONTINUE, 100, 7, 100},
  };
  uint16_t id = manager.GetPacketId();
  for (const Case& c : table) {
    exit.sent.clear();
    shape.SetCallbackFun(&exit, &manager, c.share, c.client, kLocal);
    const uint8_t packet[3] = {1, 2, 3};
    EXPECT_EQ(shape.dataCallBack(packet, 3, 1, c.cmdStatus, c.wait), 0);
    ASSERT_EQ(exit.sent.size(), 1u);
    EXPECT_EQ(exit.sent[0].user, c.user);
    EXPECT_EQ(exit.sent[0].wait, c.sentWait) << "status " << c.cmdStatus << " wait " << c.wait;
    EXPECT_EQ(exit.sent[0].flag, 1);
    EXPECT_EQ(exit.sent[0].kind, 0);
    EXPECT_EQ(exit.sent[0].bytes, (std::vector<uint8_t>{1, 2, 3}));
    // The manager's packet id has to be exactly one further after each row, whoever the packet
    // went to.
    EXPECT_EQ(manager.GetPacketId(), ++id);
  }
  // Without an exit nothing leaves.
  shape.SetCallbackFun(nullptr, &manager, 7, 7, kLocal);
  // The exit still holds the packet of the last row, which would hide whether the next call sent
  // anything.
  exit.sent.clear();
  const uint8_t packet[1] = {1};
  // The answer is 0 here too, so a 0 does not prove that a packet left.
  EXPECT_EQ(shape.dataCallBack(packet, 1, 1, 3, 0), 0);
  EXPECT_TRUE(exit.sent.empty());
}

// ------------------------------------------------------------ status

TEST_F(DrawBaseTest, StatusChangesResetDeleteBookkeeping) {
  shape.SetRepaintCount(4);
  // The deleter is set before the status, and the change to DELETE clears the repaint count but
  // keeps the deleter.
  shape.SetDeleteUser(3);
  shape.SetGeoStatus(GEO_STATUS_DELETE, 1);
  EXPECT_EQ(shape.repaintCount(), 0);
  EXPECT_EQ(shape.GetDeleteUserId(), 3);
  shape.SetGeoStatus(GEO_STATUS_INVALID, 2);  // not below 5: the deleter stays
  EXPECT_EQ(shape.GetDeleteUserId(), 3);
  shape.SetGeoStatus(GEO_STATUS_DELETE, 3);
  // FINISH is below 5, so the shape counts as live again and its old deleter is forgotten.
  shape.SetGeoStatus(GEO_STATUS_FINISH, 4);
  EXPECT_EQ(shape.GetDeleteUserId(), 255);
  EXPECT_EQ(shape.GetGeoStatus(), GEO_STATUS_FINISH);
}

}  // namespace
