// The rectangle family against the fake media framework: each kind's
// element and hit test, drawing steps and their commands, resizing and
// turning, and the records written, read back and reconciled.
#include "inkgeo/shapes/draw_rect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "inkgeo/shapes/tests/test_shape.h"
#include "inkgeo/testing/fake_avcore.h"

namespace {

using inkgeo::testing::FakeAvCore;
using inkgeo::testing::RecordedElement;
using inkgeo::testing::RecordingExit;

using namespace inkgeo::testing::shape_fixture;

using TestRect = inkgeo::testing::OpenShape<MediaDrawRectClass>;

// One row per kind of the family: how it is drawn, how it is hit and how long its record is. The
// tests that loop over kKinds take their expectations from these rows, so a kind without a row
// goes untested there.
struct Kind {
  int32_t geoType;
  // polygonType and fillType are compared for ELEMENT_RECTANGLES only; the zeros in the ellipse's
  // row are never looked at.
  int32_t elementType, polygonType, fillType;
  // Any other value is the graphType the shape must put in its CMD_CHECK_SELECT question to the
  // framework.
  int32_t outline;  // 0: hit anywhere inside
  // In bytes. The 18-byte records hold two bytes between angle and edges that the 16-byte ones
  // lack, which shifts the edges from offset 8 to offset 10.
  int32_t recordSize;
};
constexpr Kind kKinds[] = {
    {GEO_TYPE_RECT, ELEMENT_RECTANGLES, 0, 0, 2, 18},      {GEO_TYPE_ELLIPSE, ELEMENT_ELLIPSE, 0, 0, 1, 18},
    {GEO_TYPE_FILLED_RECT, ELEMENT_RECTANGLES, 0, 1, 0, 18}, {GEO_TYPE_MOSAIC_RECT, ELEMENT_RECTANGLES, 0, 2, 0, 16},
    {GEO_TYPE_TRIANGLE, ELEMENT_RECTANGLES, 1, 0, 3, 18},  {GEO_TYPE_DASH_RECT, ELEMENT_RECTANGLES, 0, 3, 0, 16},
};

// Two ways of driving a shape meet here. Local() plays this participant's mouse in window
// coordinates and makes the shape send commands; Remote() plays received steps that already carry
// a rectangle in source coordinates. The fixture's own shape reports to the recorder, while many
// tests build a bare TestRect and feed it remote steps.
class DrawRectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ShowSource();
    shape.SetCallbackFun(&exit, &manager, 7, 7, kLocal);
  }
  // Window points land in the source shifted by the source window's corner, {100, 50}: pressing at
  // {110, 60} starts the shape at {10, 10}. Each call uses the same identity, so successive calls
  // continue one shape.
  int32_t Local(GEO_Point window, int32_t status, int32_t geoType = GEO_TYPE_RECT) {
    GEO_DrawActionParam a;
    a.SetGeoIndent(kBoard, kSource, kLocal, 9);
    a.color = kBlack;
    a.lineWidth = 3;
    a.geoType = geoType;
    a.mouseStatus = status;
    a.currentPoint = window;
    return shape.DrawGeoElement(&a);
  }
  // A received command-3 step of participant 3's shape.
  static int32_t Remote(TestRect& r, GEO_Rect rect, int32_t status, int32_t geoType = GEO_TYPE_RECT) {
    GEO_DrawActionParam a;
    a.SetGeoIndent(kBoard, kSource, kRemoteOwner, 40);
    a.color = kBlack;
    a.lineWidth = 3;
    a.geoType = geoType;
    // With this set the shape takes its bounds from rect below; no currentPoint is given.
    a.fromRemote = 1;
    a.mouseStatus = status;
    a.rect = rect;
    return r.DrawGeoElement(&a);
  }
  // Brings a shape to FINISH with exactly these bounds and an empty undo history, which the edit
  // tests count from. The ASSERTs leave only this helper when they fail, not the calling test.
  static void Finished(TestRect& r, GEO_Rect rect, int32_t geoType = GEO_TYPE_RECT) {
    ASSERT_EQ(Remote(r, rect, GEO_MOUSE_MOVE, geoType), 0);
    ASSERT_EQ(Remote(r, rect, GEO_MOUSE_UP, geoType), 0);  // unchanged: finished by force
    ASSERT_EQ(r.GetGeoStatus(), GEO_STATUS_FINISH);
  }

  // exit and manager are declared before shape because shape is handed their addresses in SetUp;
  // members are destroyed in reverse order, so both outlive it.
  RecordingExit exit;
  GlobalSourceManage manager;
  TestRect shape;
};

TEST_F(DrawRectTest, EachKindDrawsItsElementAndHitsItsOwnWay) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.geoType);
    // The fake is shared by the whole loop, so without clearing, the count of one element below
    // would include the previous kind's.
    FakeAvCore::Instance().ClearRecords();
    // Answers 1 to each selection question and leaves the other commands unanswered, so an outline
    // kind can report a hit without real outline geometry.
    FakeAvCore::Instance().SetCommandHook([](int32_t, int, DrawCommandParam* c) -> std::optional<int32_t> {
      if (c->head.cmdType == CMD_CHECK_SELECT) return 1;
      return std::nullopt;
    });
    TestRect r;
    Finished(r, {100, 100, 200, 160}, k.geoType);
    auto elements = FakeAvCore::Instance().elements();
    ASSERT_EQ(elements.size(), 1u);  // the first step with an extent
    const DrawElementParam& e = elements[0].element;
    EXPECT_EQ(e.elementType, k.elementType);
    EXPECT_EQ(e.layerPos, LAYER_UP);
    EXPECT_EQ(e.transFlag, 1);
    EXPECT_EQ(e.centralPt, (GEO_Point{0, 0}));
    if (k.elementType == ELEMENT_RECTANGLES) {
      EXPECT_EQ(e.rectangles.rect, (GEO_Rect{100, 100, 200, 160}));
      EXPECT_EQ(e.rectangles.polygonType, k.polygonType);
      EXPECT_EQ(e.rectangles.fillType, k.fillType);
      EXPECT_EQ(e.selectType, 0);
    } else {
      EXPECT_EQ(e.ellipse.rect, (GEO_Rect{100, 100, 200, 160}));
    }
    // The middle of the rectangle, far from its outline. Filled and mosaic kinds must decide the
    // hit themselves, without a command; the outline kinds must ask once and go by the answer.
    GEO_Point inside{150, 130};
    EXPECT_TRUE(r.CheckeSelected(&inside, nullptr, 0));
    auto asks = FakeAvCore::Instance().commands(CMD_CHECK_SELECT);
    ASSERT_EQ(asks.size(), k.outline ? 1u : 0u);
    if (k.outline) {
      EXPECT_EQ(asks[0].command.checkSelect.graphType, k.outline);
      EXPECT_EQ(asks[0].command.checkSelect.shapeRect, (GEO_Rect{100, 100, 200, 160}));
      EXPECT_EQ(asks[0].command.checkSelect.pointCount, 0);
    }
    // Ten units below the bottom edge at 160. The hook would still answer 1, so an outline kind
    // cannot get its false from that answer; the bounds have to rule the point out.
    GEO_Point outside{150, 170};
    EXPECT_FALSE(r.CheckeSelected(&outside, nullptr, 0));
    EXPECT_EQ(r.GetSerlizeDataLen(), k.recordSize);
  }
}

TEST_F(DrawRectTest, ALocalDragSendsMoveAndEndCommandsOnly) {
  ASSERT_EQ(Local({110, 60}, GEO_MOUSE_DOWN), 0);  // a point: nothing drawn, nothing sent
  EXPECT_TRUE(FakeAvCore::Instance().elements().empty());
  ASSERT_EQ(Local({150, 90}, GEO_MOUSE_MOVE), 0);  // drawn here: nothing was before
  ASSERT_EQ(Local({170, 100}, GEO_MOUSE_MOVE), 0);  // left to the manager's repaint
  ASSERT_EQ(Local({160, 120}, GEO_MOUSE_UP), 0);
  EXPECT_EQ(FakeAvCore::Instance().elements().size(), 1u);
  EXPECT_EQ(shape.bounds(), (GEO_Rect{10, 10, 60, 70}));
  EXPECT_EQ(shape.GetGeoStatus(), GEO_STATUS_FINISH);
  // One expected packet: the command's status and rectangle, and the flag and wait it was sent
  // with. Moves go out with flag 0 and wait 100, the end with flag 1 and wait 500.
  struct Want {
    int32_t status, flag, wait;
    GEO_Rect rect;
  };
  // The window points less {100, 50}: {150, 90} gives the corner {50, 40}, {170, 100} gives {70,
  // 50} and the release at {160, 120} gives {60, 70}. The top-left stays at the pressed point.
  const Want want[] = {{2, 0, 100, {10, 10, 50, 40}}, {2, 0, 100, {10, 10, 70, 50}}, {3, 1, 500, {10, 10, 60, 70}}};
  ASSERT_EQ(exit.sent.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    GEO_CmdDrawRect cmd;
    const auto& p = exit.sent[i];
    ASSERT_EQ(cmd.UnSerlize(p.bytes.data(), static_cast<int32_t>(p.bytes.size())), GEO_CmdDrawRect::kSize);
    EXPECT_EQ(cmd.cmdStatus, want[i].status) << i;
    EXPECT_EQ(p.flag, want[i].flag) << i;
    EXPECT_EQ(p.wait, want[i].wait) << i;
    EXPECT_EQ(cmd.rect, want[i].rect) << i;
    EXPECT_EQ(cmd.geoType, GEO_TYPE_RECT);
  }
}

TEST_F(DrawRectTest, ReleasingWithoutChangeFinishesAndTellsTheOthers) {
  ASSERT_EQ(Local({110, 60}, GEO_MOUSE_DOWN), 0);
  ASSERT_EQ(Local({150, 90}, GEO_MOUSE_MOVE), 0);
  // Drops the command of the move, so that the single packet counted below is the release's.
  exit.sent.clear();
  // The same point as the move before it, so the bounds do not change. The end command must go out
  // all the same, as it is what carries the finish to the others.
  ASSERT_EQ(Local({150, 90}, GEO_MOUSE_UP), 0);
  EXPECT_EQ(shape.GetGeoStatus(), GEO_STATUS_FINISH);
  ASSERT_EQ(exit.sent.size(), 1u);
  GEO_CmdDrawRect cmd;
  ASSERT_GT(cmd.UnSerlize(exit.sent[0].bytes.data(), static_cast<int32_t>(exit.sent[0].bytes.size())), 0);
  EXPECT_EQ(cmd.cmdStatus, GEO_CMD_STATUS_END);
  // A finished shape refuses further drawing steps with -20.
  EXPECT_EQ(Local({170, 100}, GEO_MOUSE_MOVE), -20);
}

TEST_F(DrawRectTest, AReceivedDragWhoseFirstPacketWasLostIsStillDrawn) {
  TestRect r;
  // No GEO_MOUSE_DOWN comes first, so this move has to start the shape and give it its identity,
  // checked through ownerId below.
  ASSERT_EQ(Remote(r, {10, 10, 40, 40}, GEO_MOUSE_MOVE), 0);
  // Unlike in Finished(), the release brings a new rectangle; it must be taken over and the shape
  // finished in the same step.
  ASSERT_EQ(Remote(r, {10, 10, 50, 60}, GEO_MOUSE_UP), 0);
  EXPECT_EQ(r.GetGeoStatus(), GEO_STATUS_FINISH);
  EXPECT_EQ(r.bounds(), (GEO_Rect{10, 10, 50, 60}));
  EXPECT_EQ(r.GetGeoIndent().ownerId, kRemoteOwner);
}

TEST_F(DrawRectTest, ResizeHandlesMoveTheirSidesOnly) {
  struct Case {
    int32_t handle;
    GEO_Point to;
    GEO_Rect want;
  };
  // Points are in source coordinates here. A handle's side takes the target's coordinate itself,
  // not the distance dragged: from {150, 130} to {90, 80} puts the top-left corner at {90, 80}.
  // The edge handles' targets have 0 in the other coordinate, to show that it is ignored.
  const Case cases[] = {
      {GEO_HANDLE_TOP_LEFT, {90, 80}, {90, 80, 200, 160}},    {GEO_HANDLE_TOP, {0, 80}, {100, 80, 200, 160}},
      {GEO_HANDLE_TOP_RIGHT, {230, 80}, {100, 80, 230, 160}}, {GEO_HANDLE_RIGHT, {230, 0}, {100, 100, 230, 160}},
      {GEO_HANDLE_BOTTOM_RIGHT, {230, 190}, {100, 100, 230, 190}}, {GEO_HANDLE_BOTTOM, {0, 190}, {100, 100, 200, 190}},
      {GEO_HANDLE_BOTTOM_LEFT, {90, 190}, {90, 100, 200, 190}}, {GEO_HANDLE_LEFT, {90, 0}, {90, 100, 200, 160}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handle);
    TestRect r;
    Finished(r, {100, 100, 200, 160});
    r.SetEditHandle(c.handle);
    GEO_Rect area;
    ASSERT_EQ(r.EditeGeoData(0, 0, 0, {150, 130}, &area, GEO_MOUSE_DOWN), 0);
    // Set back to FINISH so that the MOVE status expected below can only come from the move step.
    r.SetStatus(GEO_STATUS_FINISH);
    ASSERT_EQ(r.EditeGeoData(0, 0, 0, c.to, &area, GEO_MOUSE_MOVE), 0);
    EXPECT_EQ(r.bounds(), c.want);
    EXPECT_EQ(r.GetGeoStatus(), GEO_STATUS_MOVE);
    // One entry for the press and move together, holding the rectangle from before the edit.
    ASSERT_EQ(r.undoHistory().size(), 1u);
    EXPECT_EQ(r.undoHistory()[0].rect, (GEO_Rect{100, 100, 200, 160}));
  }
}

TEST_F(DrawRectTest, AnEditWithAHandleOutsideOneToNineChangesNothing) {
  // A range-for over a braced list needs one element type, hence the conversions of the two named
  // handles beside plain ints.
  for (int32_t handle : {int32_t{GEO_HANDLE_NONE}, int32_t{GEO_HANDLE_INSIDE}, 11, -1, 1000}) {
    SCOPED_TRACE(handle);
    TestRect r;
    Finished(r, {100, 100, 200, 160});
    r.SetEditHandle(handle);
    // Starts out unset, so that a step which reported an area to repaint would show up below. The
    // steps return 0: an unusable handle is ignored, not an error.
    GEO_Rect area = kUnsetRect;
    EXPECT_EQ(r.EditeGeoData(0, 0, 0, {300, 300}, &area, GEO_MOUSE_DOWN), 0);
    EXPECT_EQ(r.EditeGeoData(0, 0, 0, {310, 320}, &area, GEO_MOUSE_MOVE), 0);
    EXPECT_EQ(r.bounds(), (GEO_Rect{100, 100, 200, 160}));
    EXPECT_EQ(r.GetGeoStatus(), GEO_STATUS_FINISH);
    EXPECT_TRUE(r.undoHistory().empty());
    EXPECT_FALSE(area.IsValid());
  }
}

TEST_F(DrawRectTest, TurningMeasuresFromStraightAboveTheCentreAndACornerStaysOnScreen) {
  TestRect r;
  Finished(r, {100, 100, 200, 160});
  r.SetEditHandle(GEO_HANDLE_ROTATE);
  GEO_Rect area;
  // The centre is {150, 130}, so this point is straight above it, angle 0. The next one, {250,
  // 130}, lies directly to its right, a quarter turn clockwise: 90.
  ASSERT_EQ(r.EditeGeoData(0, 0, 0, {150, 30}, &area, GEO_MOUSE_DOWN), 0);
  EXPECT_EQ(r.angle(), 0.0f);
  ASSERT_EQ(r.EditeGeoData(0, 0, 0, {250, 130}, &area, GEO_MOUSE_MOVE), 0);
  EXPECT_EQ(r.angle(), 90.0f);
  EXPECT_EQ(r.GetGeoStatus(), GEO_STATUS_MOVE);
  FakeAvCore::Instance().ClearRecords();
  ASSERT_EQ(r.RePaintGeoElement(nullptr, 0, 0, LAYER_UP, 1), 0);
  // A turned shape passes its centre along with the element; an unturned one passes {0, 0}, as the
  // test of the kinds checks.
  EXPECT_EQ(FakeAvCore::Instance().elements().at(0).element.centralPt, (GEO_Point{150, 130}));

  // Pulling the bottom-right corner of the turned shape: the top-left
  // corner stays where it is drawn.
  GEO_Rect b = r.bounds();
  // Bounds are kept unturned and are turned about their own centre when drawn. Resizing moves that
  // centre, which would shift the opposite corner on screen unless the shape makes up for it.
  GEO_Point c = MediaDrawBase::getRectCenter(&b), tl = b.TopLeft(), br = b.BottomRight();
  GEO_Point tlScreen, brScreen;
  ASSERT_EQ(MediaDrawBase::getCenterMoveVector(kBoard, kSource, &c, &tl, 90.0f, &tlScreen), 0);
  ASSERT_EQ(MediaDrawBase::getCenterMoveVector(kBoard, kSource, &c, &br, 90.0f, &brScreen), 0);
  r.SetEditHandle(GEO_HANDLE_BOTTOM_RIGHT);
  ASSERT_EQ(r.EditeGeoData(0, 0, 0, brScreen, &area, GEO_MOUSE_DOWN), 0);
  // The drag starts from where the corner is drawn, not from its place in the unturned bounds.
  ASSERT_EQ(r.EditeGeoData(0, 0, 0, {brScreen.x - 30, brScreen.y + 20}, &area, GEO_MOUSE_MOVE), 0);
  b = r.bounds();
  // The centre must be taken again from the new bounds; with the old one tlNow would not be the
  // corner's drawn place.
  c = MediaDrawBase::getRectCenter(&b);
  tl = b.TopLeft();
  GEO_Point tlNow;
  ASSERT_EQ(MediaDrawBase::getCenterMoveVector(kBoard, kSource, &c, &tl, 90.0f, &tlNow), 0);
  // One unit of slack for rounding, since the bounds and points are integers.
  EXPECT_NEAR(tlNow.x, tlScreen.x, 1);
  EXPECT_NEAR(tlNow.y, tlScreen.y, 1);
  // Without this the test would also pass if the drag had done nothing, as the top-left corner
  // would then stay put too.
  EXPECT_NE(b.BottomRight(), br);
}

TEST_F(DrawRectTest, MovesShiftTheBoundsAndAreRecordedOnce) {
  ASSERT_EQ(Local({110, 60}, GEO_MOUSE_DOWN), 0);
  ASSERT_EQ(Local({150, 90}, GEO_MOUSE_UP), 0);
  // From {120, 70} to {130, 75} is a shift of 10 and 5, turning {10, 10, 50, 40} into {20, 15, 60,
  // 45}. The middle step must not add to that nor leave an undo entry of its own.
  for (auto [status, window] : {std::pair{GEO_MOUSE_DOWN, GEO_Point{120, 70}}, std::pair{GEO_MOUSE_MOVE, GEO_Point{125, 72}},
                                std::pair{GEO_MOUSE_UP, GEO_Point{130, 75}}}) {
    GEO_DrawActionParam a;
    a.SetGeoIndent(kBoard, kSource, kLocal, 9);
    a.mouseStatus = status;
    a.currentPoint = window;
    ASSERT_EQ(shape.MoveGeoElement(&a), 0);
  }
  EXPECT_EQ(shape.bounds(), (GEO_Rect{20, 15, 60, 45}));
  EXPECT_EQ(shape.GetGeoStatus(), GEO_STATUS_MOVE);
  ASSERT_EQ(shape.undoHistory().size(), 2u);  // creation, then the move
  EXPECT_EQ(shape.undoHistory()[1].optType, GEO_OPT_MOVE);
  // The top-left corner before the move, not the point where the shape was grabbed, which is {20,
  // 20} in the source.
  EXPECT_EQ(shape.undoHistory()[1].firstPoint, (GEO_Point{10, 10}));
}

// ------------------------------------------------------------ records

TEST_F(DrawRectTest, RecordsOfEveryKindRoundTrip) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.geoType);
    TestRect sender;
    sender.SetCallbackFun(&exit, &manager, 7, 7, kLocal);
    // The negative top and the values above 255 show that edges are written as signed 16-bit
    // numbers, low byte first: 300 is 2c 01 and -20 is ec ff.
    Finished(sender, {300, -20, 1000, 5}, k.geoType);
    sender.SetAngle(-45.0f);
    uint8_t buf[32];
    // One byte too little room gives -5 rather than a cut record.
    EXPECT_EQ(sender.SerlizeDataInfo(buf, k.recordSize - 1, 1), -5);
    ASSERT_EQ(sender.SerlizeDataInfo(buf, sizeof buf, 1), k.recordSize);
    // The kind sits above the low three bits, source and owner share a byte, and the number 40
    // takes two bytes. The angle follows as a little-endian float.
    const uint8_t head[] = {static_cast<uint8_t>(k.geoType << 3), kSource << 4 | kRemoteOwner, 40, 0,
                            0x00, 0x00, 0x34, 0xc2};  // -45.0f
    EXPECT_EQ(std::memcmp(buf, head, sizeof head), 0);
    const uint8_t edges[] = {0x2c, 0x01, 0xe8, 0x03, 0xec, 0xff, 0x05, 0x00};  // left, right, top, bottom
    const int at = k.recordSize == 18 ? 10 : 8;
    EXPECT_EQ(std::memcmp(buf + at, edges, sizeof edges), 0);
    if (k.recordSize == 18) {
      EXPECT_EQ(buf[8], 22);
      EXPECT_EQ(buf[9], 4);
    }

    // Starts empty, so identity, kind, bounds and angle can only come from the record.
    TestRect receiver;
    receiver.SetCallbackFun(&exit, &manager, 7, 7, kLocal);
    GEO_Rect area;
    uint8_t del = 0;
    ASSERT_EQ(receiver.UnSerlizeDataInfo(kBoard, buf, k.recordSize, nullptr, 0, &area, nullptr, 1, &del),
              k.recordSize);
    EXPECT_EQ(receiver.GetGeoIndent(), sender.GetGeoIndent());
    EXPECT_EQ(receiver.GetGeoType(), k.geoType);
    EXPECT_EQ(receiver.bounds(), (GEO_Rect{300, -20, 1000, 5}));
    EXPECT_EQ(receiver.angle(), -45.0f);
    EXPECT_EQ(receiver.GetGeoStatus(), GEO_STATUS_FINISH);
    EXPECT_EQ(area, (GEO_Rect{300, -20, 1000, 5}));
    uint8_t again[32];
    // Writing the copy out again catches whatever the getters above do not show, such as the two
    // extra bytes of the 18-byte records.
    ASSERT_EQ(receiver.SerlizeDataInfo(again, sizeof again, 1), k.recordSize);
    EXPECT_EQ(std::memcmp(again, buf, static_cast<size_t>(k.recordSize)), 0);
    // One byte short of a finished record.
    TestRect shortOne;
    EXPECT_EQ(shortOne.UnSerlizeDataInfo(kBoard, buf, k.recordSize - 1, nullptr, 0, &area, nullptr, 1, &del), -2);
  }
}

TEST_F(DrawRectTest, AnUnfinishedShapeIsASummaryForFiveMinutes) {
  TestRect r;
  // A move without a release leaves the shape in START.
  ASSERT_EQ(Remote(r, {0, 0, 30, 40}, GEO_MOUSE_MOVE), 0);
  uint8_t buf[32];
  r.Age(MediaDrawRectClass::kFinishAfterMs - 10000);  // the real clock runs on: keep clear of the edge
  // Four bytes are the header alone: the identity is passed on, the geometry is not.
  EXPECT_EQ(r.SerlizeDataInfo(buf, sizeof buf, 1), 4);
  EXPECT_EQ(r.GetGeoStatus(), GEO_STATUS_START);
  // Together with the first Age this is kFinishAfterMs + 1. Writing the record is what finishes
  // the overdue shape, so SerlizeDataInfo can change the status.
  r.Age(10001);
  EXPECT_EQ(r.SerlizeDataInfo(buf, sizeof buf, 1), 18);
  EXPECT_EQ(r.GetGeoStatus(), GEO_STATUS_FINISH);
}

TEST_F(DrawRectTest, AShapeOfLocalAuthorityAnswersADifferingRecordWithItsOwn) {
  ASSERT_EQ(Local({110, 60}, GEO_MOUSE_DOWN), 0);
  ASSERT_EQ(Local({150, 90}, GEO_MOUSE_UP), 0);
  exit.sent.clear();
  uint8_t rec[18];
  ASSERT_EQ(shape.SerlizeDataInfo(rec, sizeof rec, 1), 18);
  GEO_Rect area;
  uint8_t del = 0;
  // The same state: nothing to say.
  ASSERT_EQ(shape.UnSerlizeDataInfo(kBoard, rec, 18, nullptr, 0, &area, nullptr, shape.GetOptSquence(), &del), 18);
  EXPECT_TRUE(exit.sent.empty());
  // The low byte of left, after the header, angle and two further bytes; the shape itself has 10
  // there.
  rec[10] = 99;  // left moved elsewhere
  ASSERT_EQ(shape.UnSerlizeDataInfo(kBoard, rec, 18, nullptr, 0, &area, nullptr, shape.GetOptSquence(), &del), 18);
  EXPECT_EQ(shape.bounds(), (GEO_Rect{10, 10, 50, 40}));
  ASSERT_EQ(exit.sent.size(), 1u);
  // Three bytes of command head and the 18-byte record, so left's low byte is found at 3 + 10. The
  // differing record still counts as read, hence the return of 18 above.
  EXPECT_EQ(exit.sent[0].bytes.size(), 21u);
  EXPECT_EQ(exit.sent[0].bytes[0], GEO_CMD_SYNC_GEO);
  EXPECT_EQ(exit.sent[0].bytes[3 + 10], 10);
}

}  // namespace
