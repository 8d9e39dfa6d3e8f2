// The straight line against the fake media framework: drawing steps and
// their command cadence, bounds, hit tests, handles and edits, and its
// record written, read back and reconciled.
#include "inkgeo/shapes/draw_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "inkgeo/shapes/tests/test_shape.h"
#include "inkgeo/testing/fake_avcore.h"

namespace {

using inkgeo::testing::FakeAvCore;
using inkgeo::testing::RecordedElement;
using inkgeo::testing::RecordingExit;

using namespace inkgeo::testing::shape_fixture;

using TestLine = inkgeo::testing::OpenShape<MediaDrawLineClass>;

// Record of a finished line: owner 3, geo id 40, black, width 3.
std::vector<uint8_t> DetailRecord(int32_t geoType, GEO_Point b, GEO_Point e, int32_t geoId = 40) {
  // All 18 bytes start at zero, so bytes 4 to 7 give an angle of 0 and the header bits below the
  // type mean a finished line with full detail.
  std::vector<uint8_t> r(18, 0);
  r[0] = static_cast<uint8_t>(geoType << 3);
  r[1] = kSource << 4 | kRemoteOwner;
  // Only the low byte of the id is stored, which is enough for the ids 40 and 41 used here.
  r[2] = static_cast<uint8_t>(geoId);
  r[8] = 22, r[9] = 4;
  // Writes a 16-bit value with the low byte first. Negative coordinates keep their two's
  // complement form, so -5 becomes fb ff.
  auto put = [&r](int at, int32_t v) {
    r[at] = static_cast<uint8_t>(v), r[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  put(10, b.x), put(12, b.y), put(14, e.x), put(16, e.y);
  return r;
}

// Fixture for lines from both sides. Local feeds window points through the member `line`, whose
// commands end up in `exit`; Remote feeds source points to any line the test makes. Finished and
// FinishedHere bring a line to its end by those two routes, so that tests can start from a
// complete one.
class DrawLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ShowSource();
    line.SetCallbackFun(&exit, &manager, 7, 7, kLocal);
  }

  // A local mouse step at a window point.
  int32_t Local(GEO_Point window, int32_t status, int32_t geoType = GEO_TYPE_LINE) {
    GEO_DrawActionParam a;
    a.SetGeoIndent(kBoard, kSource, kLocal, 9);
    a.color = kBlack;
    a.lineWidth = 3;
    a.geoType = geoType;
    a.mouseStatus = status;
    a.currentPoint = window;
    return line.DrawGeoElement(&a);
  }
  // A received step of participant 3's line.
  int32_t Remote(TestLine& l, GEO_Point from, GEO_Point to, int32_t status, int32_t geoType, int16_t width) {
    // The id, 40 of participant 3, is the one DetailRecord writes by default, so records built
    // there match lines drawn here.
    GEO_DrawActionParam a;
    a.SetGeoIndent(kBoard, kSource, kRemoteOwner, 40);
    a.color = kBlack;
    a.lineWidth = width;
    a.geoType = geoType;
    a.fromRemote = 1;
    a.mouseStatus = status;
    a.firstPoint = from;
    a.currentPoint = to;
    return l.DrawGeoElement(&a);
  }
  // A finished remote line from `b` to `e`.
  void Finished(TestLine& l, GEO_Point b, GEO_Point e, int32_t geoType = GEO_TYPE_LINE, int16_t width = 3) {
    // The press carries the begin point twice, because a start keeps its current point as the
    // line's beginning. The end point then comes with the mouse-up.
    ASSERT_EQ(Remote(l, b, b, GEO_MOUSE_DOWN, geoType, width), 0);
    ASSERT_EQ(Remote(l, b, e, GEO_MOUSE_UP, geoType, width), 0);
    ASSERT_EQ(l.GetGeoStatus(), GEO_STATUS_FINISH);
  }
  // A finished line drawn here (local authority), from window points.
  void FinishedHere(GEO_Point b, GEO_Point e) {
    ASSERT_EQ(Local(b, GEO_MOUSE_DOWN), 0);
    ASSERT_EQ(Local(e, GEO_MOUSE_UP), 0);
    // Drops the commands of the drawing itself, so a test counts just what it causes afterwards.
    exit.sent.clear();
  }
  // Picks the line elements out of everything recorded, so selection frames and other drawing do
  // not disturb the counts.
  std::vector<RecordedElement> Lines() {
    std::vector<RecordedElement> out;
    for (const auto& e : FakeAvCore::Instance().elements())
      if (e.element.elementType == ELEMENT_LINE) out.push_back(e);
    return out;
  }
  static void HitAnswer(int32_t answer) {
    FakeAvCore::Instance().SetCommandHook([answer](int32_t, int, DrawCommandParam* c) -> std::optional<int32_t> {
      // Answers the hit-test command alone; for other commands the hook gives no answer of its
      // own.
      if (c->head.cmdType == CMD_CHECK_SELECT) return answer;
      return std::nullopt;
    });
  }

  RecordingExit exit;
  GlobalSourceManage manager;
  TestLine line;
};

TEST_F(DrawLineTest, LocalDragDrawsTheFirstSegmentAndSendsEveryMoveFromThePressPoint) {
  ASSERT_EQ(Local({110, 60}, GEO_MOUSE_DOWN), 0);
  EXPECT_TRUE(Lines().empty());
  EXPECT_TRUE(exit.sent.empty());  // the others create the line from its first move
  EXPECT_EQ(line.GetGeoStatus(), GEO_STATUS_START);
  // Six moves with a mouse-up after them, which makes the seven commands checked below.
  for (int32_t x = 120; x <= 170; x += 10) ASSERT_EQ(Local({x, 70}, GEO_MOUSE_MOVE), 0);
  ASSERT_EQ(Local({180, 80}, GEO_MOUSE_UP), 0);
  EXPECT_EQ(line.GetGeoStatus(), GEO_STATUS_FINISH);
  EXPECT_EQ(line.beginPoint(), (GEO_Point{10, 10}));
  EXPECT_EQ(line.endPoint(), (GEO_Point{80, 30}));
  GEO_Rect bounds;
  line.GetGeoRect(&bounds);
  EXPECT_EQ(bounds, (GEO_Rect{10, 10, 80, 30}));

  // Only the first move draws (nothing was drawn before); later steps are
  // repainted by the manager from the area they leave behind.
  std::vector<RecordedElement> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].element.layerPos, LAYER_UP);
  EXPECT_EQ(lines[0].element.line.startPt, (GEO_Point{10, 10}));
  // The first move ended at window (120, 70), which is (20, 20) on the source, so the recorded
  // element holds that step and not the final end point.
  EXPECT_EQ(lines[0].element.line.endPt, (GEO_Point{20, 20}));
  EXPECT_EQ(lines[0].element.line.arrow, 0);

  struct Want {
    int32_t status, flag, wait;
  };
  // Every third move goes out with flag 1 and a wait of 100, the moves between with flag 0 and 50.
  // The end always has flag 1 and the longest wait, 500.
  const Want want[] = {{2, 0, 50}, {2, 0, 50}, {2, 1, 100}, {2, 0, 50}, {2, 0, 50}, {2, 1, 100}, {3, 1, 500}};
  ASSERT_EQ(exit.sent.size(), std::size(want));
  for (size_t i = 0; i < exit.sent.size(); ++i) {
    GEO_CmdDrawLine cmd;
    const auto& p = exit.sent[i];
    ASSERT_EQ(cmd.UnSerlize(p.bytes.data(), static_cast<int32_t>(p.bytes.size())), GEO_CmdDrawLine::kSize);
    EXPECT_EQ(cmd.cmdStatus, want[i].status) << i;
    EXPECT_EQ(p.flag, want[i].flag) << i;
    EXPECT_EQ(p.wait, want[i].wait) << i;
    // Each command repeats the press point, so a receiver can build the line from whichever move
    // reaches it first.
    EXPECT_EQ(cmd.startPoint, (GEO_Point{10, 10})) << i;
    EXPECT_EQ(cmd.geoType, GEO_TYPE_LINE);
    EXPECT_EQ(cmd.ownerId, kLocal);
  }
  EXPECT_EQ(line.sendCount(), 7u);
  EXPECT_EQ(Local({190, 90}, GEO_MOUSE_MOVE), -20);
}

TEST_F(DrawLineTest, AClickWithoutMovementFinishesWithoutACommand) {
  ASSERT_EQ(Local({110, 60}, GEO_MOUSE_DOWN), 0);
  ASSERT_EQ(Local({110, 60}, GEO_MOUSE_UP), 0);
  EXPECT_EQ(line.GetGeoStatus(), GEO_STATUS_FINISH);
  EXPECT_TRUE(exit.sent.empty());
  uint8_t buf[32];
  // Finished is not enough to be written: a line whose two points are equal takes no bytes.
  EXPECT_EQ(line.SerlizeDataInfo(buf, sizeof buf, 1), 0);  // left out of whole data
}

TEST_F(DrawLineTest, MouseUpOutsideTheSourceOrARefusedElementStillFinishesTheLine) {
  ASSERT_EQ(Local({110, 60}, GEO_MOUSE_DOWN), 0);
  // The error tells the caller that this point was refused, but the drag must not stay open, so
  // the status still moves on.
  EXPECT_EQ(Local({50, 20}, GEO_MOUSE_UP), -2);  // not on the source
  EXPECT_EQ(line.GetGeoStatus(), GEO_STATUS_FINISH);

  // A received line whose end the renders refuse is finished all the same;
  // on a source not shown now (-1) it counts as drawn and keeps its end.
  for (int32_t answer : {inkgeo::testing::kAvBadRecord, -1}) {
    SCOPED_TRACE(answer);
    TestLine other;
    FakeAvCore::Instance().SetElementHook(
        [answer](int32_t, int, DrawElementParam*) { return std::optional<int32_t>(answer); });
    // The press succeeds even with refusing renders, since a line without length is not drawn yet.
    ASSERT_EQ(Remote(other, {0, 0}, {0, 0}, GEO_MOUSE_DOWN, GEO_TYPE_LINE, 3), 0);
    EXPECT_EQ(Remote(other, {0, 0}, {9, 9}, GEO_MOUSE_UP, GEO_TYPE_LINE, 3), answer == -1 ? 0 : -3);
    EXPECT_EQ(other.GetGeoStatus(), GEO_STATUS_FINISH);
    GEO_Rect r;
    other.GetGeoRect(&r);
    // One comparison checks both answers: the end (9, 9) is kept for -1 and must not have been
    // taken for the other refusal.
    EXPECT_EQ(r == (GEO_Rect{0, 0, 9, 9}), answer == -1);
  }
}

TEST_F(DrawLineTest, AnArrowLineDrawsItsHeadAndWidensItsBoundsByTwiceTheWidth) {
  TestLine plain, arrow;
  Finished(plain, {100, 100}, {200, 150}, GEO_TYPE_LINE, 6);
  Finished(arrow, {100, 100}, {200, 150}, GEO_TYPE_ARROW_LINE, 6);
  GEO_Rect p, a;
  plain.GetGeoRect(&p);
  arrow.GetGeoRect(&a);
  EXPECT_EQ(p, (GEO_Rect{100, 100, 200, 150}));
  // Width 6 widens the box by 12 on each side: 100 becomes 88, 200 becomes 212 and 150 becomes
  // 162.
  EXPECT_EQ(a, (GEO_Rect{88, 88, 212, 162}));
  FakeAvCore::Instance().ClearRecords();
  ASSERT_EQ(arrow.RePaintGeoElement(nullptr, 0, 0, LAYER_DOWN, 1), 0);
  std::vector<RecordedElement> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].element.line.arrow, 1);
  // The line was drawn into the upper layer while in progress; here the caller names the layer of
  // the repaint.
  EXPECT_EQ(lines[0].element.layerPos, LAYER_DOWN);
  EXPECT_EQ(lines[0].element.line.endPt, (GEO_Point{200, 150}));
  EXPECT_EQ(arrow.repaintCount(), 1);
}

TEST_F(DrawLineTest, HitTests) {
  struct Case {
    const char* name;
    GEO_Point begin, end;
    float angle;
    GEO_Point probe;
    int32_t outLength;
    bool asked;  // the renders are asked (the point is near the bounds)
  };
  // The lines have width 3. In the second row the probe is 10 units away and is turned down from
  // the bounds alone. In the last, the line turns about its centre (150, 100) and becomes
  // vertical, so (150, 60) lies on it although it is 40 units from the unturned line.
  const Case cases[] = {
      {"horizontal line, probe beside it within half the width", {100, 100}, {200, 100}, 0.0f, {150, 101}, 18, true},
      {"probe outside the widened bounds", {100, 100}, {200, 100}, 0.0f, {150, 110}, 18, false},
      {"an output of 16 bytes is refused", {100, 100}, {200, 100}, 0.0f, {150, 100}, 16, false},
      {"line turned by 90 degrees, probe on the turned line", {100, 100}, {200, 100}, 90.0f, {150, 60}, 18, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, because the number of hit-test commands shows whether the renders
    // were asked.
    FakeAvCore::Instance().ClearRecords();
    HitAnswer(1);
    TestLine l;
    Finished(l, c.begin, c.end);
    l.SetAngle(c.angle);
    GEO_Point probe = c.probe;
    GEO_Point out[3] = {};
    // The renders answer yes here, so the result depends only on whether the line got as far as
    // asking them.
    EXPECT_EQ(l.CheckeSelected(&probe, out, c.outLength), c.asked);
    EXPECT_EQ(FakeAvCore::Instance().commands(CMD_CHECK_SELECT).size(), c.asked ? 1u : 0u);
    if (c.asked) {
      // The stored points come back without the rotation, also for the turned line.
      EXPECT_EQ(out[0], c.begin);
      EXPECT_EQ(out[1], c.end);
    }
  }
  // The renders have the last word.
  HitAnswer(0);
  TestLine l;
  Finished(l, {100, 100}, {200, 100});
  GEO_Point probe{150, 100};
  GEO_Point out[2];
  // The probe is right on the line and passes the bounds check, yet the answer 0 from the renders
  // decides.
  EXPECT_FALSE(l.CheckeSelected(&probe, out, 18));
}

TEST_F(DrawLineTest, EndPointHandlesAndTheEndPointWinsOnAShortLine) {
  struct Case {
    const char* name;
    GEO_Point begin, end, probe;
    int32_t handle, editEnd;
  };
  // A point's handle is named after the corner of the bounds it occupies, so the same begin point
  // is top left in one row and bottom left in another. editEnd tells which point was grabbed: 1
  // for the begin, 2 for the end, 0 for neither. On the short line the probe (102, 101) is nearer
  // the begin point, and the end is still chosen.
  const Case cases[] = {
      {"begin point at top left", {100, 100}, {200, 150}, {101, 99}, GEO_HANDLE_TOP_LEFT, 1},
      {"end point at bottom right", {100, 100}, {200, 150}, {199, 151}, GEO_HANDLE_BOTTOM_RIGHT, 2},
      {"begin point at bottom left", {100, 150}, {200, 100}, {100, 150}, GEO_HANDLE_BOTTOM_LEFT, 1},
      {"end point at top right", {100, 150}, {200, 100}, {200, 100}, GEO_HANDLE_TOP_RIGHT, 2},
      {"middle of the line grabs nothing", {100, 100}, {200, 150}, {150, 125}, GEO_HANDLE_NONE, 0},
      {"very short line: the end point wins", {100, 100}, {104, 103}, {102, 101}, GEO_HANDLE_BOTTOM_RIGHT, 2},
      {"rotate handle above the frame", {100, 100}, {200, 150}, {150, 48}, GEO_HANDLE_ROTATE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLine l;
    Finished(l, c.begin, c.end);
    GEO_Point probe = c.probe;
    EXPECT_EQ(l.CheckIsCanEdite(&probe), c.handle);
    EXPECT_EQ(l.editHandle(), c.handle);
    // The rotate handle turns the whole line, so no statement is made about the grabbed end in
    // that row.
    if (c.handle != GEO_HANDLE_ROTATE) {
      EXPECT_EQ(l.editEnd(), c.editEnd);
    }
  }
}

TEST_F(DrawLineTest, AnEditWithAHandleOutsideTheLinesChangesNothing) {
  for (int32_t handle : {int32_t{GEO_HANDLE_NONE}, int32_t{GEO_HANDLE_TOP}, int32_t{GEO_HANDLE_RIGHT},
                         int32_t{GEO_HANDLE_INSIDE}, 11, -1, 1000}) {
    SCOPED_TRACE(handle);
    TestLine l;
    Finished(l, {100, 100}, {200, 150});
    // Forces handles that the hit test would not give for a line, including values outside the
    // handle range. The edit has to ignore them and still report success.
    l.SetEditHandle(handle);
    // Starts unset, so the check at the end shows that no repaint area was handed out.
    GEO_Rect area = kUnsetRect;
    EXPECT_EQ(l.EditeGeoData(0, 0, 0, {300, 300}, &area, GEO_MOUSE_DOWN), 0);
    EXPECT_EQ(l.beginPoint(), (GEO_Point{100, 100}));
    EXPECT_EQ(l.endPoint(), (GEO_Point{200, 150}));
    EXPECT_EQ(l.GetGeoStatus(), GEO_STATUS_FINISH);
    EXPECT_TRUE(l.undoHistory().empty());
    EXPECT_FALSE(area.IsValid());
  }
}

TEST_F(DrawLineTest, StretchingAnEndPointKeepsTheOtherWhereItIs) {
  TestLine l;
  Finished(l, {100, 100}, {200, 150});
  GEO_Point grab{200, 150};
  // The hit test comes first because it records both the handle and the grabbed end, which the
  // edit steps rely on.
  ASSERT_EQ(l.CheckIsCanEdite(&grab), GEO_HANDLE_BOTTOM_RIGHT);
  GEO_Rect area;
  ASSERT_EQ(l.EditeGeoData(0, 0, 0, {200, 150}, &area, GEO_MOUSE_DOWN), 0);
  ASSERT_EQ(l.EditeGeoData(0, 0, 0, {260, 170}, &area, GEO_MOUSE_MOVE), 0);
  EXPECT_EQ(l.beginPoint(), (GEO_Point{100, 100}));
  EXPECT_EQ(l.endPoint(), (GEO_Point{260, 170}));
  EXPECT_EQ(l.GetGeoStatus(), GEO_STATUS_MOVE);
  // The press and the move together leave a single entry, holding the end point from before the
  // drag, so one undo takes back the whole stretch.
  ASSERT_EQ(l.undoHistory().size(), 1u);
  EXPECT_EQ(l.undoHistory()[0].lineEnd, (GEO_Point{200, 150}));

  // The same on a turned line: the fixed end stays put on screen.
  TestLine t;
  // A stretch moves the centre of the bounds, and a turned line is turned about that centre. If
  // the stored begin point stayed the same, it would shift on screen, so the edit has to adjust
  // it.
  Finished(t, {100, 100}, {200, 100});
  t.SetAngle(90.0f);
  GEO_Point fixedOnScreen;
  GEO_Point c{150, 100}, b{100, 100};
  // Turns the stored begin point about the centre (150, 100) to find where it is seen, as the
  // reference for the check after the drag.
  ASSERT_EQ(MediaDrawBase::getCenterMoveVector(kBoard, kSource, &c, &b, 90.0f, &fixedOnScreen), 0);
  GEO_Point endOnScreen;
  GEO_Point e{200, 100};
  ASSERT_EQ(MediaDrawBase::getCenterMoveVector(kBoard, kSource, &c, &e, 90.0f, &endOnScreen), 0);
  // The grab uses the turned position of the end point, and the handle index is turned by the same
  // angle before it is compared.
  ASSERT_EQ(t.CheckIsCanEdite(&endOnScreen), MediaDrawBase::getRotatedFlagIndex(GEO_HANDLE_BOTTOM_RIGHT, 90.0f));
  ASSERT_EQ(t.EditeGeoData(0, 0, 0, endOnScreen, &area, GEO_MOUSE_DOWN), 0);
  GEO_Point further{endOnScreen.x, endOnScreen.y + 40};
  ASSERT_EQ(t.EditeGeoData(0, 0, 0, further, &area, GEO_MOUSE_MOVE), 0);
  GEO_Rect r;
  t.GetGeoRect(&r);
  // Taken from the new bounds, because the line now turns about their centre and not about the old
  // one.
  GEO_Point centre = MediaDrawBase::getRectCenter(&r);
  GEO_Point begin = t.beginPoint(), beginNow;
  ASSERT_EQ(MediaDrawBase::getCenterMoveVector(kBoard, kSource, &centre, &begin, 90.0f, &beginNow), 0);
  // Coordinates are whole numbers, so turning and turning back may round by one unit.
  EXPECT_NEAR(beginNow.x, fixedOnScreen.x, 1);
  EXPECT_NEAR(beginNow.y, fixedOnScreen.y, 1);
}

TEST_F(DrawLineTest, ARefusedMoveAtMouseUpLeavesTheLineAndSucceeds) {
  FinishedHere({110, 60}, {210, 110});
  GEO_DrawActionParam a;
  a.SetGeoIndent(kBoard, kSource, kLocal, 9);
  a.mouseStatus = GEO_MOUSE_UP;
  a.currentPoint = {20, 10};  // not on the source
  // The refused point only ends the drag, so the call succeeds and the line stays where the last
  // accepted step left it.
  EXPECT_EQ(line.MoveGeoElement(&a), 0);
  EXPECT_EQ(line.beginPoint(), (GEO_Point{10, 10}));
  EXPECT_EQ(line.endPoint(), (GEO_Point{110, 60}));

  // A received move shifts both points and the bounds.
  a = GEO_DrawActionParam{};
  a.SetGeoIndent(kBoard, kSource, kRemoteOwner, 9);
  a.fromRemote = 1;
  a.mouseStatus = GEO_MOUSE_MOVE;
  a.firstPoint = {10, 10};
  // For a received move the current point is an offset and not a position: 10 + 5 = 15 and 10 - 3
  // = 7 for the begin point, with the same shift for the end.
  a.currentPoint = {5, -3};
  ASSERT_EQ(line.MoveGeoElement(&a), 0);
  EXPECT_EQ(line.beginPoint(), (GEO_Point{15, 7}));
  EXPECT_EQ(line.endPoint(), (GEO_Point{115, 57}));
  EXPECT_EQ(line.GetGeoStatus(), GEO_STATUS_MOVE);
}

TEST_F(DrawLineTest, SelectionFrameShowsOnlyTheEndPointsHandles) {
  struct Case {
    GEO_Point b, e;
    int16_t mask;
  };
  // The mask has bit 0 for top left and bit 4 for bottom right, which gives 17, and bits 2 and 6
  // for the other diagonal, which gives 68. The third row swaps the two points of the first and
  // gets the same mask.
  for (const Case& c : {Case{{10, 10}, {60, 40}, 17}, Case{{60, 10}, {10, 40}, 68}, Case{{60, 40}, {10, 10}, 17}}) {
    TestLine l;  // the local participant's: only those show a frame
    l.SetCallbackFun(&exit, &manager, 7, 7, kLocal);
    GEO_DrawActionParam a;
    // Built by hand because Remote uses the other participant's id. fromRemote is 1 although the
    // owner is local, so the points are taken as source coordinates.
    a.SetGeoIndent(kBoard, kSource, kLocal, 9);
    a.color = kBlack, a.lineWidth = 3, a.geoType = GEO_TYPE_LINE, a.fromRemote = 1;
    a.mouseStatus = GEO_MOUSE_DOWN, a.firstPoint = a.currentPoint = c.b;
    ASSERT_EQ(l.DrawGeoElement(&a), 0);
    a.mouseStatus = GEO_MOUSE_UP, a.currentPoint = c.e;
    ASSERT_EQ(l.DrawGeoElement(&a), 0);
    // Removes the drawing of the line, so the one element left is the selection frame.
    FakeAvCore::Instance().ClearRecords();
    EXPECT_EQ(l.DrawSelectedFlage(0), 0);
    auto elements = FakeAvCore::Instance().elements();
    ASSERT_EQ(elements.size(), 1u);
    EXPECT_EQ(elements[0].element.elementType, ELEMENT_RECTANGLES);
    EXPECT_EQ(elements[0].element.selectType, c.mask);
  }
}

// ------------------------------------------------------------ records

TEST_F(DrawLineTest, AFinishedLineWritesItsRecordAndANewLineReadsItBack) {
  TestLine sender;
  sender.SetCallbackFun(&exit, &manager, 7, 7, kLocal);
  Finished(sender, {300, 20}, {-5, 1000}, GEO_TYPE_ARROW_LINE);
  sender.SetAngle(90.0f);
  uint8_t buf[32];
  // One byte less than the record needs; a line reports the same code for this as a flag.
  EXPECT_EQ(sender.SerlizeDataInfo(buf, 17, 1), -5);
  ASSERT_EQ(sender.SerlizeDataInfo(buf, sizeof buf, 0), 18);
  // The points follow as begin x, begin y, end x, end y, which differs from the order in a flag's
  // record. 300 is 0x012c and is written 2c 01; -5 is written fb ff. The angle is the float's four
  // bytes, low byte first.
  const uint8_t golden[18] = {GEO_TYPE_ARROW_LINE << 3, kSource << 4 | kRemoteOwner, 40, 0,
                              0x00, 0x00, 0xb4, 0x42,  // 90.0f
                              22, 4,                   // black, width 3
                              0x2c, 0x01, 0x14, 0x00, 0xfb, 0xff, 0xe8, 0x03};
  EXPECT_EQ(std::memcmp(buf, golden, 18), 0);

  TestLine receiver;
  receiver.SetCallbackFun(&exit, &manager, 7, 7, kLocal);
  GEO_Rect area;
  uint8_t del = 0;
  ASSERT_EQ(receiver.UnSerlizeDataInfo(kBoard, buf, 18, nullptr, 0, &area, nullptr, 5, &del), 18);
  EXPECT_EQ(receiver.GetGeoIndent(), sender.GetGeoIndent());
  EXPECT_EQ(receiver.GetGeoType(), GEO_TYPE_ARROW_LINE);
  EXPECT_EQ(receiver.GetGeoStatus(), GEO_STATUS_FINISH);
  EXPECT_EQ(receiver.beginPoint(), (GEO_Point{300, 20}));
  EXPECT_EQ(receiver.endPoint(), (GEO_Point{-5, 1000}));
  EXPECT_EQ(receiver.angle(), 90.0f);
  EXPECT_EQ(receiver.GetPenInfo().color, kBlack);
  // The area puts the smaller coordinates first, so x runs from -5 to 300 although the line begins
  // at 300. It is the box of the two points, without the widening for the arrow head.
  EXPECT_EQ(area, (GEO_Rect{-5, 20, 300, 1000}));
  EXPECT_EQ(del, 0);

  uint8_t again[18];
  // Writing again from the receiver shows that no field was lost or changed on the way through.
  ASSERT_EQ(receiver.SerlizeDataInfo(again, sizeof again, 1), 18);
  EXPECT_EQ(std::memcmp(again, golden, 18), 0);
}

TEST_F(DrawLineTest, ALineBeingDrawnIsASummaryUntilFiveMinutesPass) {
  TestLine l;
  ASSERT_EQ(Remote(l, {0, 0}, {0, 0}, GEO_MOUSE_DOWN, GEO_TYPE_LINE, 3), 0);
  ASSERT_EQ(Remote(l, {0, 0}, {30, 40}, GEO_MOUSE_MOVE, GEO_TYPE_LINE, 3), 0);
  uint8_t buf[32];
  l.Age(MediaDrawLineClass::kFinishAfterMs - 10000);  // the real clock runs on meanwhile: stay well clear of the edge
  EXPECT_EQ(l.SerlizeDataInfo(buf, sizeof buf, 1), 4);
  // The two bits above the lowest hold the record's state. A drawing line writes the four leading
  // bytes only, so a reader learns that it exists but gets no points.
  EXPECT_EQ(buf[0] >> 1 & 3, GEO_HEADER_DRAWING);
  EXPECT_EQ(l.GetGeoStatus(), GEO_STATUS_START);
  // This brings the idle time one millisecond past the limit, and the next write finishes the line
  // and then gives the full record.
  l.Age(10001);
  FakeAvCore::Instance().ClearRecords();
  EXPECT_EQ(l.SerlizeDataInfo(buf, sizeof buf, 1), 18);
  EXPECT_EQ(l.GetGeoStatus(), GEO_STATUS_FINISH);
  ASSERT_EQ(Lines().size(), 1u);  // repainted into the down layer
  EXPECT_EQ(Lines()[0].element.layerPos, LAYER_DOWN);

  l.SetStatus(GEO_STATUS_DELETE);
  EXPECT_EQ(l.SerlizeDataInfo(buf, sizeof buf, 1), 0);  // deleted lines are left out
}

// A received start carrying a stretch keeps only its current point, as a
// start at the press does: ended there, the line is left out of the whole
// data. The stretch it drew is handed back as the area to repaint.
TEST_F(DrawLineTest, AStartSpanningAStretchKeepsItsCurrentPointAndHandsTheStretchBack) {
  const GEO_Point press{100, 80};
  for (const int32_t geoType : {GEO_TYPE_LINE, GEO_TYPE_ARROW_LINE}) {
    for (const int16_t width : {int16_t{3}, int16_t{30}}) {
      // Right and down, left and down, straight up, and a single unit sideways, so the stretch is
      // checked with its ends in either order and without width or height.
      for (const GEO_Point to : {GEO_Point{140, 95}, GEO_Point{60, 95}, GEO_Point{100, 20}, GEO_Point{101, 80}}) {
        SCOPED_TRACE(::testing::Message() << "type " << geoType << " width " << width << " to " << to.x << ","
                                          << to.y);
        TestLine l;
        GEO_DrawActionParam a;
        a.SetGeoIndent(kBoard, kSource, kRemoteOwner, 40);
        a.color = kBlack, a.lineWidth = width, a.geoType = geoType, a.fromRemote = 1;
        a.mouseStatus = GEO_MOUSE_DOWN, a.firstPoint = press, a.currentPoint = to;
        ASSERT_EQ(l.DrawGeoElement(&a), 0);
        GEO_Point first;
        ASSERT_EQ(l.getFirstPoint(&first), 0);
        EXPECT_EQ(first, to);
        const int32_t grow = geoType == GEO_TYPE_ARROW_LINE ? 2 * width : 0;
        // For the arrow of width 3 and the point (140, 95) the growth is 6, so the area is (94,
        // 74) to (146, 101). A plain line grows by nothing.
        const GEO_Rect stretch{std::min(press.x, to.x) - grow, std::min(press.y, to.y) - grow,
                               std::max(press.x, to.x) + grow, std::max(press.y, to.y) + grow};
        EXPECT_EQ(a.previousRect, stretch);
        // The end arrives at the point the start had kept, so the line has no length although the
        // press point differs.
        ASSERT_EQ(Remote(l, press, to, GEO_MOUSE_UP, geoType, width), 0);
        EXPECT_EQ(l.GetGeoStatus(), GEO_STATUS_FINISH);
        uint8_t buf[32];
        EXPECT_EQ(l.SerlizeDataInfo(buf, sizeof buf, 1), 0) << "a line without length in the whole data";
      }
    }
  }
  // A start at the press hands nothing back.
  TestLine l;
  GEO_DrawActionParam a;
  a.SetGeoIndent(kBoard, kSource, kRemoteOwner, 40);
  a.color = kBlack, a.lineWidth = 3, a.geoType = GEO_TYPE_LINE, a.fromRemote = 1;
  a.mouseStatus = GEO_MOUSE_DOWN, a.firstPoint = press, a.currentPoint = press;
  ASSERT_EQ(l.DrawGeoElement(&a), 0);
  EXPECT_FALSE(a.previousRect.IsValid());
}

TEST_F(DrawLineTest, ReadingRecordsWithoutLocalAuthority) {
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
    int32_t length;
    int32_t statusBefore;
    int32_t result;
    int32_t statusAfter;
    GEO_Point begin;
  };
  auto detail = DetailRecord(GEO_TYPE_LINE, {50, 60}, {70, 80});
  auto summary = std::vector<uint8_t>(detail.begin(), detail.begin() + 4);
  // A detail header has its state bits at zero, so they can simply be added.
  summary[0] |= GEO_HEADER_DRAWING << 1;
  auto deleted = summary;
  // Written whole instead of added to, because the copied summary already has the drawing state in
  // those bits.
  deleted[0] = static_cast<uint8_t>(GEO_TYPE_LINE << 3 | GEO_HEADER_DELETED << 1);
  auto otherGeo = DetailRecord(GEO_TYPE_LINE, {50, 60}, {70, 80}, 41);
  // A begin point of (0, 0) means that the line was left as drawn. Lengths below the 4-byte head
  // give -1 and a cut detail gives -2; a record for another id is refused even when it is
  // complete.
  const Case cases[] = {
      {"detail moves the line", detail, 18, GEO_STATUS_FINISH, 18, GEO_STATUS_FINISH, {50, 60}},
      {"detail brings a deleted line back", detail, 18, GEO_STATUS_DELETE, 18, GEO_STATUS_FINISH, {50, 60}},
      {"summary changes nothing", summary, 4, GEO_STATUS_FINISH, 4, GEO_STATUS_FINISH, {0, 0}},
      {"deleted record deletes", deleted, 4, GEO_STATUS_FINISH, 4, GEO_STATUS_DELETE, {0, 0}},
      {"detail of 17 bytes", detail, 17, GEO_STATUS_FINISH, -2, GEO_STATUS_FINISH, {0, 0}},
      {"three bytes", detail, 3, GEO_STATUS_FINISH, -1, GEO_STATUS_FINISH, {0, 0}},
      {"another line's record", otherGeo, 18, GEO_STATUS_FINISH, -1, GEO_STATUS_FINISH, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLine l;
    l.SetCallbackFun(&exit, &manager, 7, 7, kLocal);
    Finished(l, {0, 0}, {10, 10});
    // Forces the status after the line is finished, so a deleted line can be tried without going
    // through a deletion.
    l.SetStatus(c.statusBefore);
    GEO_Rect area;
    uint8_t del = 0;
    // The result is the number of bytes consumed, so a caller reading several records can step on
    // to the next. The summary counts as consumed too, although it changes nothing.
    EXPECT_EQ(l.UnSerlizeDataInfo(kBoard, c.record.data(), c.length, nullptr, 0, &area, nullptr, 1, &del), c.result);
    EXPECT_EQ(l.GetGeoStatus(), c.statusAfter);
    EXPECT_EQ(l.beginPoint(), c.begin);
    EXPECT_EQ(del, 0);
  }
  // The lines belong to participant 3, so this side accepts or ignores the records and does not
  // answer.
  EXPECT_TRUE(exit.sent.empty());
}

TEST_F(DrawLineTest, ALineWithLocalAuthorityKeepsItsCopyAndAnswersWithIt) {
  FinishedHere({110, 60}, {210, 110});
  // The sequence is passed beside the record rather than inside it, and an equal one is not older,
  // so the record below is considered.
  const uint16_t seq = line.GetOptSquence();
  auto moved = DetailRecord(GEO_TYPE_LINE, {50, 60}, {70, 80});
  // Owner and id must be those of the local line, or the record would be refused as another
  // line's.
  moved[1] = kSource << 4 | kLocal;
  moved[2] = 9;
  GEO_Rect area;
  uint8_t del = 0;
  // The record counts as read in full even though its points are not taken over.
  ASSERT_EQ(line.UnSerlizeDataInfo(kBoard, moved.data(), 18, nullptr, 0, &area, nullptr, seq, &del), 18);
  EXPECT_EQ(line.beginPoint(), (GEO_Point{10, 10}));
  EXPECT_EQ(line.endPoint(), (GEO_Point{110, 60}));
  ASSERT_EQ(exit.sent.size(), 1u);  // a sync packet with the local version
  const auto& sync = exit.sent[0].bytes;
  // A 3-byte head and the 18-byte record.
  ASSERT_EQ(sync.size(), 21u);
  EXPECT_EQ(sync[0], GEO_CMD_SYNC_GEO);
  EXPECT_EQ(exit.sent[0].wait, 600);
  // Bytes 10 and 14 of the record are the low bytes of begin x and end x. They show the local
  // points 10 and 110, not the received 50 and 70.
  EXPECT_EQ(sync[3 + 10], 10);
  EXPECT_EQ(sync[3 + 14], 110);

  // An older record changes nothing and sends nothing.
  exit.sent.clear();
  // The subtraction is done in int, so the cast brings the result back to 16 bits even when it
  // falls below zero.
  ASSERT_EQ(line.UnSerlizeDataInfo(kBoard, moved.data(), 18, nullptr, 0, &area, nullptr,
                                   static_cast<uint16_t>(seq - 1), &del), 18);
  EXPECT_TRUE(exit.sent.empty());

  // Deleted here and still shown by a newer record: the caller announces
  // the deletion again.
  ASSERT_EQ(line.DeleteGeoElement(0, &area, kLocal), 0);
  // Reset so that the 1 checked below can only come from the next read.
  del = 0;
  ASSERT_EQ(line.UnSerlizeDataInfo(kBoard, moved.data(), 18, nullptr, 0, &area, nullptr, seq, &del), 18);
  EXPECT_EQ(del, 1);
  EXPECT_EQ(line.GetGeoStatus(), GEO_STATUS_DELETE);
  // Deleted by somebody else: the owner takes it back.
  line.SetDeleteUser(kRemoteOwner);
  ASSERT_EQ(line.UnSerlizeDataInfo(kBoard, moved.data(), 18, nullptr, 0, &area, nullptr, seq, &del), 18);
  EXPECT_EQ(line.GetGeoStatus(), GEO_STATUS_FINISH);
}

// Op sequences compare in 16-bit serial arithmetic: the order holds across
// 0x7fff and the wrap, and 0xffff (none) is older than every real one.
TEST_F(DrawLineTest, SequencesCompareInSerialArithmetic) {
  struct Case {
    uint16_t local, remote;
    bool deletes;
  };
  // The difference is taken in 16 bits and read as signed: 0x0001 - 0xFFFE = 3 is newer, 0x7FFF -
  // 0x8000 = -1 is older. An equal sequence is accepted as well.
  for (const Case& c : {Case{0xFFFE, 0x0001, true}, Case{0x7FFF, 0x8000, true}, Case{0x8000, 0x7FFF, false},
                        Case{5, 5, true}, Case{6, 5, false}, Case{0xFFFF, 0, true}, Case{0, 0xFFFF, false}}) {
    SCOPED_TRACE(c.remote);
    TestLine l;
    Finished(l, {0, 0}, {10, 10});
    l.SetOptSequenceForTest(c.local);
    std::vector<uint8_t> deleted = DetailRecord(GEO_TYPE_LINE, {0, 0}, {10, 10});
    deleted[0] = static_cast<uint8_t>(GEO_TYPE_LINE << 3 | GEO_HEADER_DELETED << 1);
    GEO_Rect area;
    // The four bytes are consumed whether or not the deletion is taken, so only the status tells
    // the two outcomes apart.
    ASSERT_EQ(l.UnSerlizeDataInfo(kBoard, deleted.data(), 4, nullptr, 0, &area, nullptr, c.remote, nullptr), 4);
    EXPECT_EQ(l.GetGeoStatus(), c.deletes ? GEO_STATUS_DELETE : GEO_STATUS_FINISH);
  }
}

}  // namespace
