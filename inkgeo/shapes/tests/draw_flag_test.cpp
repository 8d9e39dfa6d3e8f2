// Flags and stamps against the fake media framework: placing, refusals,
// square resizing, the stamps' corner-only handles, and the 16-byte record.
#include "inkgeo/shapes/draw_flag.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "inkgeo/shapes/tests/test_shape.h"
#include "inkgeo/testing/fake_avcore.h"

namespace {

using inkgeo::testing::FakeAvCore;
using inkgeo::testing::RecordingExit;

using namespace inkgeo::testing::shape_fixture;

using TestFlag = inkgeo::testing::OpenShape<MediaDrawFlagClass>;

// Fixture in which the hook decides the final rectangle of a placed picture, so the expected
// bounds follow from the hook's arithmetic. Click plays a local placement in window coordinates,
// Remote a received one that brings its own source rectangle.
class DrawFlagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeAvCore& av = ShowSource();
    // Renders that centre a 20-unit picture on the placed point.
    av.SetElementHook([](int32_t, int, DrawElementParam* e) -> std::optional<int32_t> {
      if (e->elementType != ELEMENT_PICTURE) return std::nullopt;
      GEO_Rect r = e->picture.rect;
      // With a transFlag other than 1 the rectangle is in window units: the source's window corner
      // is subtracted and a square reaching 10 units each way is built around the result. With
      // transFlag 1 the rectangle comes back unchanged.
      if (e->transFlag != 1) {
        if (r.left < kSourceWindow.left) return -1;  // off every source
        r.Offset(-kSourceWindow.left, -kSourceWindow.top);
        e->picture.transRect = {r.left - 10, r.top - 10, r.left + 10, r.top + 10};
      } else {
        e->picture.transRect = r;
      }
      return kSource;
    });
  }
  // Attaches the callbacks before the step, since a local placement sends its command through
  // `exit`. The code from DrawGeoElement is returned as it is, so tests can check refusals too.
  int32_t Click(TestFlag& f, GEO_Point window, int32_t geoType) {
    f.SetCallbackFun(&exit, &manager, 7, 7, kLocal);
    GEO_DrawActionParam a;
    a.SetGeoIndent(kBoard, kSource, kLocal, 9);
    a.geoType = geoType;
    a.mouseStatus = GEO_MOUSE_PLACE;
    a.currentPoint = window;
    return f.DrawGeoElement(&a);
  }
  static int32_t Remote(TestFlag& f, GEO_Rect rect, int32_t geoType) {
    GEO_DrawActionParam a;
    a.SetGeoIndent(kBoard, kSource, 3, 40);
    a.geoType = geoType;
    a.fromRemote = 1;
    a.mouseStatus = GEO_MOUSE_PLACE;
    a.rect = rect;
    return f.DrawGeoElement(&a);
  }

  RecordingExit exit;
  GlobalSourceManage manager;
};

TEST_F(DrawFlagTest, AClickPlacesThePictureWhereTheRendersSay) {
  struct Case {
    int32_t geoType, picture;
  };
  // Each pair is a shape type and the flagType its picture element must carry. The two numberings
  // do not run in parallel: 13 maps to 7 while 16 maps to 5.
  for (const Case& c : {Case{8, 0}, Case{12, 4}, Case{16, 5}, Case{17, 6}, Case{13, 7}, Case{15, 9}}) {
    SCOPED_TRACE(c.geoType);
    // Both record lists outlive a pass, so they are emptied here; otherwise the counts of one
    // below would include earlier cases.
    FakeAvCore::Instance().ClearRecords();
    exit.sent.clear();
    TestFlag f;
    ASSERT_EQ(Click(f, {200, 150}, c.geoType), 0);
    EXPECT_EQ(f.GetGeoStatus(), GEO_STATUS_FINISH);
    // The source's window corner is (100, 50), so the click at (200, 150) lands on (100, 100) and
    // the square spans 90 to 110 on both axes.
    EXPECT_EQ(f.bounds(), (GEO_Rect{90, 90, 110, 110}));
    auto elements = FakeAvCore::Instance().elements();
    ASSERT_EQ(elements.size(), 1u);
    EXPECT_EQ(elements[0].element.picture.flagType, c.picture);
    EXPECT_EQ(elements[0].element.picture.chartlet, 0);
    EXPECT_EQ(elements[0].element.transFlag, 0);
    ASSERT_EQ(exit.sent.size(), 1u);
    EXPECT_EQ(exit.sent[0].wait, 500);
    GEO_CmdDrawFlag cmd;
    ASSERT_EQ(cmd.UnSerlize(exit.sent[0].bytes.data(), static_cast<int32_t>(exit.sent[0].bytes.size())),
              GEO_CmdDrawFlag::kSize);
    EXPECT_EQ(cmd.rect, (GEO_Rect{90, 90, 110, 110}));
    EXPECT_EQ(cmd.geoType, c.geoType);
    // The flag is finished by its single click, so a second click on the same object is turned
    // away with -20.
    EXPECT_EQ(Click(f, {300, 150}, c.geoType), -20);
  }
}

TEST_F(DrawFlagTest, ARefusedPlacementLeavesAnInertFlag) {
  TestFlag f;
  // Window x 20 lies left of the source's edge at 100, so the hook answers -1 and the local
  // placement fails with -2.
  EXPECT_EQ(Click(f, {20, 150}, 8), -2);
  EXPECT_EQ(f.GetGeoStatus(), GEO_STATUS_INVALID);
  EXPECT_TRUE(exit.sent.empty());
  GEO_Point p{20, 150};
  EXPECT_FALSE(f.CheckeSelected(&p, nullptr, 0));
  uint8_t buf[16];
  EXPECT_EQ(f.SerlizeDataInfo(buf, sizeof buf, 1), 0);
  // This point would be accepted for a new flag. The refused one stays invalid and cannot be
  // placed again.
  EXPECT_EQ(Click(f, {200, 150}, 8), -20);

  // A received flag the renders refuse is inert too, unless the refusal
  // only says its source is not shown now (-1): then it is kept, in its
  // own rectangle, for when the source shows.
  for (int32_t answer : {-2, -1}) {
    SCOPED_TRACE(answer);
    TestFlag remote;
    // Replaces the fixture's hook, so the renders give the same answer whatever element they are
    // handed.
    FakeAvCore::Instance().SetElementHook(
        [answer](int32_t, int, DrawElementParam*) { return std::optional<int32_t>(answer); });
    const bool kept = answer == -1;
    EXPECT_EQ(Remote(remote, {0, 0, 20, 20}, 13), kept ? 0 : -3);
    EXPECT_EQ(remote.GetGeoStatus(), kept ? GEO_STATUS_FINISH : GEO_STATUS_INVALID);
    if (kept) {
      GEO_Rect r;
      remote.GetGeoRect(&r);
      EXPECT_EQ(r, (GEO_Rect{0, 0, 20, 20}));
    }
  }
}

TEST_F(DrawFlagTest, ResizingKeepsItSquareAndStampsHaveNoEdgeHandles) {
  struct Case {
    int32_t geoType, handle;
    GEO_Point from, to;  // the press on the handle, the drag's end
    GEO_Rect want;
  };
  // The dragged corner first gives a free rectangle, then the longer side is cut to the shorter
  // with the opposite corner fixed. In the first row 60 by 40 becomes 40 by 40; in the second, 60
  // by 30 becomes 30 by 30 and still ends at (120, 120).
  const Case cases[] = {
      {8, GEO_HANDLE_BOTTOM_RIGHT, {120, 120}, {160, 140}, {100, 100, 140, 140}},  // the shorter side wins
      {8, GEO_HANDLE_TOP_LEFT, {100, 100}, {60, 90}, {90, 90, 120, 120}},
      {8, GEO_HANDLE_RIGHT, {120, 110}, {170, 0}, {100, 100, 120, 120}},           // an edge ends square too
      {13, GEO_HANDLE_BOTTOM_RIGHT, {120, 120}, {150, 130}, {100, 100, 130, 130}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handle);
    TestFlag f;
    ASSERT_EQ(Remote(f, {100, 100, 120, 120}, c.geoType), 0);
    // Sets the handle directly, without the hit test that CheckIsCanEdite makes, so the press
    // point alone does not choose it.
    f.SetEditHandle(c.handle);
    GEO_Rect area;
    ASSERT_EQ(f.EditeGeoData(0, 0, 0, c.from, &area, GEO_MOUSE_DOWN), 0);
    ASSERT_EQ(f.EditeGeoData(0, 0, 0, c.to, &area, GEO_MOUSE_MOVE), 0);
    EXPECT_EQ(f.bounds(), c.want);
  }
  // Handles under a point on the frame: a stamp refuses its edges.
  for (auto [geoType, handle] : {std::pair{8, int32_t{GEO_HANDLE_RIGHT}}, std::pair{13, int32_t{GEO_HANDLE_NONE}}}) {
    TestFlag f;
    ASSERT_EQ(Remote(f, {100, 100, 200, 200}, geoType), 0);
    // The middle of the right edge, far from any corner of the 100-unit square.
    GEO_Point right{200, 150};
    EXPECT_EQ(f.CheckIsCanEdite(&right), handle) << geoType;
    // CheckIsCanEdite also stores the handle it returns, and a later edit works with the stored
    // one.
    EXPECT_EQ(f.editHandle(), handle) << geoType;
  }
}

TEST_F(DrawFlagTest, OnlyCornerHandlesAreDrawn) {
  TestFlag f;
  ASSERT_EQ(Click(f, {200, 150}, 8), 0);
  FakeAvCore::Instance().ClearRecords();
  ASSERT_EQ(f.DrawSelectedFlage(0), 0);
  auto elements = FakeAvCore::Instance().elements();
  ASSERT_EQ(elements.size(), 1u);
  // The mask has one bit for each handle. 0x55 sets bits 0, 2, 4 and 6, which are the four
  // corners, and leaves the edge bits between them clear.
  EXPECT_EQ(elements[0].element.selectType, 0x55);
}

TEST_F(DrawFlagTest, RecordsRoundTripAndFinishAfterHalfAMinute) {
  TestFlag f;
  f.SetCallbackFun(&exit, &manager, 7, 7, kLocal);
  ASSERT_EQ(Remote(f, {300, -20, 1000, 5}, 14), 0);
  uint8_t buf[16];
  EXPECT_EQ(f.SerlizeDataInfo(buf, 15, 1), -5);
  ASSERT_EQ(f.SerlizeDataInfo(buf, sizeof buf, 1), 16);
  // The rectangle is stored as left, right, top, bottom, not in GEO_Rect's own order: 300, 1000,
  // -20, 5, each as 16 bits with the low byte first, so -20 becomes ec ff. Byte 1 holds the source
  // in its high half and owner 3 in its low half.
  const uint8_t golden[16] = {14 << 3, kSource << 4 | 3, 40, 0, 0, 0, 0, 0,
                              0x2c, 0x01, 0xe8, 0x03, 0xec, 0xff, 0x05, 0x00};
  EXPECT_EQ(std::memcmp(buf, golden, 16), 0);
  TestFlag copy;
  GEO_Rect area;
  uint8_t del = 0;
  ASSERT_EQ(copy.UnSerlizeDataInfo(kBoard, buf, 16, nullptr, 0, &area, nullptr, 1, &del), 16);
  EXPECT_EQ(copy.GetGeoIndent(), f.GetGeoIndent());
  EXPECT_EQ(copy.GetGeoType(), 14);
  EXPECT_EQ(copy.bounds(), (GEO_Rect{300, -20, 1000, 5}));
  EXPECT_EQ(area, copy.bounds());
  EXPECT_EQ(copy.GetGeoStatus(), GEO_STATUS_FINISH);
  // A short buffer has a different code in each direction: -5 when writing and -2 when reading.
  EXPECT_EQ(copy.UnSerlizeDataInfo(kBoard, buf, 15, nullptr, 0, &area, nullptr, 1, &del), -2);

  // Selected and idle for more than half a minute: finished when written.
  f.SetStatus(GEO_STATUS_MOVE);
  f.Age(MediaDrawFlagClass::kFinishAfterMs - 10000);  // the real clock runs on meanwhile: stay well clear of the edge
  ASSERT_EQ(f.SerlizeDataInfo(buf, sizeof buf, 1), 16);
  EXPECT_EQ(f.GetGeoStatus(), GEO_STATUS_MOVE);
  // Together the two steps pass the limit by one millisecond. The change to finished happens
  // inside the write itself.
  f.Age(10001);
  ASSERT_EQ(f.SerlizeDataInfo(buf, sizeof buf, 1), 16);
  EXPECT_EQ(f.GetGeoStatus(), GEO_STATUS_FINISH);
}

}  // namespace
