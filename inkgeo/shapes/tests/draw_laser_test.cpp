// The laser pointer against the fake media framework: its command cadence,
// ending, refusals, and its 11-byte record and sync packet.
#include "inkgeo/shapes/draw_laser.h"

#include <gtest/gtest.h>

#include <optional>

#include "inkgeo/shapes/tests/test_shape.h"
#include "inkgeo/testing/fake_avcore.h"

namespace {

using inkgeo::testing::FakeAvCore;
using inkgeo::testing::RecordingExit;

using namespace inkgeo::testing::shape_fixture;

// Fixture with one local laser wired to `exit`, so that its outgoing commands can be counted. Step
// plays one mouse step for any laser, either as the local participant or as participant 3.
class DrawLaserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ShowSource();
    laser.SetCallbackFun(&exit, &manager, 7, 7, kLocal);
  }
  int32_t Step(MediaDrawLaserPen& l, GEO_Point p, int32_t status, bool remote) {
    GEO_DrawActionParam a;
    a.SetGeoIndent(kBoard, kSource, remote ? 3 : kLocal, 9);
    a.geoType = GEO_TYPE_LASER;
    a.lineWidth = 6;
    a.fromRemote = remote ? 1 : 0;
    a.mouseStatus = status;
    a.currentPoint = p;
    int32_t ret = l.DrawGeoElement(&a);
    // The parameter block lives only for this call, so the area the step left behind is copied out
    // for the tests.
    lastArea = a.previousRect;
    return ret;
  }

  RecordingExit exit;
  GlobalSourceManage manager;
  MediaDrawLaserPen laser;
  GEO_Rect lastArea = kUnsetRect;
};

TEST_F(DrawLaserTest, LocalPointingSendsWithItsCadenceAndEndsAtMouseUp) {
  ASSERT_EQ(Step(laser, {150, 100}, GEO_MOUSE_DOWN, false), 0);
  EXPECT_EQ(laser.GetGeoStatus(), GEO_STATUS_START);
  ASSERT_EQ(Step(laser, {160, 100}, GEO_MOUSE_MOVE, false), 0);
  ASSERT_EQ(Step(laser, {170, 100}, GEO_MOUSE_MOVE, false), 0);
  // The window corner (100, 50) is taken off the pointer position (170, 100).
  EXPECT_EQ(laser.laserPoint(), (GEO_Point{70, 50}));
  // Kept before the mouse-up, because the area handed back by the end must be the place where the
  // dot was last.
  const GEO_Rect dot = laser.bounds();
  ASSERT_TRUE(dot.IsValid());
  ASSERT_EQ(Step(laser, {170, 100}, GEO_MOUSE_UP, false), 0);
  EXPECT_EQ(laser.GetGeoStatus(), GEO_STATUS_DELETE);
  EXPECT_EQ(lastArea, dot);

  struct Want {
    int32_t status, wait;
  };
  // One row for each step: the press, two moves and the end. The second move has a much shorter
  // wait than the first, and unlike a line, the laser sends a command already at the press.
  const Want want[] = {{1, 250}, {2, 150}, {2, 30}, {3, 250}};
  ASSERT_EQ(exit.sent.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    GEO_CmdLaserPen cmd;
    ASSERT_EQ(cmd.UnSerlize(exit.sent[i].bytes.data(), static_cast<int32_t>(exit.sent[i].bytes.size())),
              GEO_CmdLaserPen::kSize);
    EXPECT_EQ(cmd.cmdStatus, want[i].status) << i;
    EXPECT_EQ(exit.sent[i].wait, want[i].wait) << i;
    EXPECT_EQ(exit.sent[i].flag, 1);
    // The command carries the chosen width 6, although the dot drawn here uses kDotWidth.
    EXPECT_EQ(cmd.laserSize, 6);
  }
  // Only the first dot is drawn here, always 9 wide.
  auto dots = FakeAvCore::Instance().elements();
  ASSERT_EQ(dots.size(), 1u);
  EXPECT_EQ(dots[0].element.elementType, ELEMENT_LASER_POINT);
  EXPECT_EQ(dots[0].element.penWidth, MediaDrawLaserPen::kDotWidth);
  EXPECT_EQ(Step(laser, {180, 100}, GEO_MOUSE_MOVE, false), -20);
  uint8_t buf[16];
  // An ended laser writes no bytes, so it is absent from the whole data.
  EXPECT_EQ(laser.SerlizeDataInfo(buf, sizeof buf, 1), 0);
}

TEST_F(DrawLaserTest, ARemoteEndMovesTheDotAndEndsTheLaser) {
  MediaDrawLaserPen l;
  // A received laser may begin with a move; no press has to come first. Its points are used as
  // they arrive, without the window offset.
  ASSERT_EQ(Step(l, {10, 10}, GEO_MOUSE_MOVE, true), 0);
  ASSERT_EQ(Step(l, {30, 20}, GEO_MOUSE_UP, true), 0);
  EXPECT_EQ(l.laserPoint(), (GEO_Point{30, 20}));
  EXPECT_EQ(l.GetGeoStatus(), GEO_STATUS_DELETE);
  EXPECT_TRUE(exit.sent.empty());
}

TEST_F(DrawLaserTest, ALaserCannotBeSelectedMovedOrEdited) {
  ASSERT_EQ(Step(laser, {150, 100}, GEO_MOUSE_DOWN, false), 0);
  // The centre of the dot itself, so the refusal cannot come from missing it.
  GEO_Point p{50, 50};
  EXPECT_FALSE(laser.CheckeSelected(&p, nullptr, 0));
  GEO_DrawActionParam a;
  EXPECT_EQ(laser.MoveGeoElement(&a), -8);
  // Unlike the move, which fails with -8, an edit reports success and leaves the point alone. The
  // missing area is accepted.
  EXPECT_EQ(laser.EditeGeoData(0, 0, 0, {1, 1}, nullptr, GEO_MOUSE_DOWN), 0);
  EXPECT_EQ(laser.laserPoint(), (GEO_Point{50, 50}));
}

TEST_F(DrawLaserTest, AFirstDotTheRendersRefuseEndsTheLaser) {
  FakeAvCore::Instance().SetElementHook([](int32_t, int, DrawElementParam*) { return std::optional<int32_t>(-1); });
  MediaDrawLaserPen l;
  // A flag kept its place after the answer -1, but a laser whose first dot is refused becomes
  // invalid and takes no further steps.
  EXPECT_EQ(Step(l, {10, 10}, GEO_MOUSE_MOVE, true), -3);
  EXPECT_EQ(l.GetGeoStatus(), GEO_STATUS_INVALID);
  EXPECT_EQ(Step(l, {20, 10}, GEO_MOUSE_MOVE, true), -20);
}

TEST_F(DrawLaserTest, RecordsAndSyncPackets) {
  ASSERT_EQ(Step(laser, {150, 100}, GEO_MOUSE_DOWN, false), 0);
  uint8_t buf[16];
  // One byte short of the 11 the record needs.
  EXPECT_EQ(laser.SerlizeDataInfo(buf, 10, 1), -5);
  ASSERT_EQ(laser.SerlizeDataInfo(buf, sizeof buf, 1), 11);
  EXPECT_EQ(buf[0] >> 3, GEO_TYPE_LASER);
  // The position follows the six leading bytes as two 16-bit values with the low byte first, and
  // the size is the last byte.
  EXPECT_EQ(buf[6] | buf[7] << 8, 50);
  EXPECT_EQ(buf[8] | buf[9] << 8, 50);
  EXPECT_EQ(buf[10], 6);

  // Read by another participant's engine: a new laser takes it and draws it.
  MediaDrawLaserPen copy;
  // The engine's own participant is 5 here, so the laser read from the record belongs to somebody
  // else.
  copy.SetCallbackFun(&exit, &manager, 7, 7, 5);
  GEO_Rect area;
  ASSERT_EQ(copy.UnSerlizeDataInfo(kBoard, buf, 11, nullptr, 0, &area, nullptr, 0, nullptr), 11);
  EXPECT_EQ(copy.laserPoint(), (GEO_Point{50, 50}));
  EXPECT_EQ(copy.GetGeoStatus(), GEO_STATUS_DRAWING);
  EXPECT_TRUE(area.IsValid());
  EXPECT_EQ(copy.GetGeoIndent(), laser.GetGeoIndent());

  // A sync packet of 14 bytes, accepted by the receiver.
  exit.sent.clear();
  copy.SynGeoDataToOther();
  ASSERT_EQ(exit.sent.size(), 1u);
  ASSERT_EQ(exit.sent[0].bytes.size(), 14u);
  EXPECT_EQ(exit.sent[0].wait, 300);
  MediaDrawLaserPen third;
  // The packet is a 3-byte head followed by the 11-byte record, so reading starts at offset 3.
  EXPECT_EQ(third.UnSerlizeDataInfo(kBoard, exit.sent[0].bytes.data() + 3, 11, nullptr, 0, &area, nullptr, 0, nullptr),
            11);

  // An older record is ignored but consumed; a deleted one ends the laser.
  uint8_t older[11];
  std::copy(buf, buf + 11, older);
  older[4] = 99, older[5] = 0;  // sequence 99 against the laser's 100
  // Changes x from 50 to 99, so an older record applied by mistake would show in the point.
  older[6] = 99;
  MediaDrawLaserPen fresh;
  ASSERT_EQ(fresh.UnSerlizeDataInfo(kBoard, buf, 11, nullptr, 0, &area, nullptr, 0, nullptr), 11);
  // The laser's sequence is set by hand to 100, and the record's own is in bytes 4 and 5. Unlike
  // the other shapes here, a laser is ordered by the sequence inside its record.
  fresh.SetOptSquence(100);
  EXPECT_EQ(fresh.UnSerlizeDataInfo(kBoard, older, 11, nullptr, 0, &area, nullptr, 0, nullptr), 11);
  EXPECT_EQ(fresh.laserPoint(), (GEO_Point{50, 50}));
  EXPECT_EQ(fresh.UnSerlizeDataInfo(kBoard, buf, 10, nullptr, 0, &area, nullptr, 0, nullptr), -1);
  uint8_t deleted[11];
  std::copy(buf, buf + 11, deleted);
  deleted[0] = static_cast<uint8_t>(GEO_TYPE_LASER << 3 | GEO_HEADER_DELETED << 1);
  // An equal sequence is not older, so the deletion is taken. It leaves the laser invalid rather
  // than in the deleted status of a normal end.
  deleted[4] = 100, deleted[5] = 0;
  ASSERT_EQ(fresh.UnSerlizeDataInfo(kBoard, deleted, 11, nullptr, 0, &area, nullptr, 0, nullptr), 11);
  EXPECT_EQ(fresh.GetGeoStatus(), GEO_STATUS_INVALID);
}

}  // namespace
