// The freehand curve against the fake media framework: point blocks,
// drawing steps (local and received), its whole-data record and the
// reconciliation with a received record.
#include "inkgeo/shapes/draw_curve.h"

#include <gtest/gtest.h>

#include "inkgeo/shapes/tests/test_shape.h"
#include "inkgeo/testing/fake_avcore.h"

namespace {

using inkgeo::testing::FakeAvCore;
using inkgeo::testing::RecordedElement;
using inkgeo::testing::RecordingExit;

using namespace inkgeo::testing::shape_fixture;

using TestCurve = inkgeo::testing::OpenShape<MediaDrawCurv>;

class DrawCurveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ShowSource();
    curve.SetCallbackFun(&exit, &manager, 7, 7, kLocal);
  }

  // A received segment of the curve owned by participant 3.
  int32_t Remote(GEO_Point from, GEO_Point to, int32_t status, TestCurve& c) {
    GEO_DrawActionParam a;
    a.SetGeoIndent(kBoard, kSource, 3, 40);
    a.color = kBlack;
    a.lineWidth = 3;
    a.geoType = GEO_TYPE_CURVE;
    a.fromRemote = 1;
    a.mouseStatus = status;
    a.firstPoint = from;
    a.currentPoint = to;
    return c.DrawGeoElement(&a);
  }
  int32_t Remote(GEO_Point from, GEO_Point to, int32_t status = GEO_MOUSE_MOVE) {
    return Remote(from, to, status, curve);
  }
  // A local mouse step at a window point.
  int32_t Local(GEO_Point window, int32_t status, TestCurve& c) {
    GEO_DrawActionParam a;
    a.SetGeoIndent(kBoard, kSource, kLocal, 9);
    a.color = kBlack;
    a.lineWidth = 3;
    a.geoType = GEO_TYPE_CURVE;
    a.mouseStatus = status;
    a.currentPoint = window;
    return c.DrawGeoElement(&a);
  }
  int32_t Local(GEO_Point window, int32_t status) { return Local(window, status, curve); }
  std::vector<RecordedElement> Lines() {
    std::vector<RecordedElement> out;
    for (const auto& e : FakeAvCore::Instance().elements())
      if (e.element.elementType == ELEMENT_LINE) out.push_back(e);
    return out;
  }

  RecordingExit exit;
  GlobalSourceManage manager;
  TestCurve curve;
};

TEST_F(DrawCurveTest, FiftiethPointFillsABlockAndTheFiftyFirstOpensAnother) {
  ASSERT_EQ(Remote({0, 0}, {1, 0}), 0);  // an empty curve stores both points
  for (int32_t x = 2; x < 50; ++x) ASSERT_EQ(Remote({x - 1, 0}, {x, 0}), 0);
  EXPECT_EQ(curve.pointCount(), 50);
  EXPECT_EQ(curve.blockCount(), 1);
  ASSERT_EQ(Remote({49, 0}, {50, 0}), 0);
  EXPECT_EQ(curve.pointCount(), 51);
  EXPECT_EQ(curve.blockCount(), 2);
  GEO_Point last;
  ASSERT_EQ(curve.getLastPointFromList(&last), 0);
  EXPECT_EQ(last, (GEO_Point{50, 0}));
  GEO_Point first;
  ASSERT_EQ(curve.getFirstPoint(&first), 0);
  EXPECT_EQ(first, (GEO_Point{0, 0}));
  EXPECT_EQ(curve.GetSerlizeDataLen(), 8 * 51 + 19);
}

// Every step of a local stroke but its down goes out: one packet per move,
// and the end with the last segment, or with the last point twice when the
// up added none, so that the others and every recording get it whole.
TEST_F(DrawCurveTest, LocalStrokeSendsOnePacketPerMoveAndItsEnd) {
  struct Case {
    const char* what;
    GEO_Point up;
    GEO_Point endFrom, endTo;  // the end packet's segment, source coordinates
    size_t points;
  } cases[] = {
      {"up at a new point", {140, 90}, {30, 25}, {40, 40}, 4},
      {"up where the last move was", {130, 75}, {30, 25}, {30, 25}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestCurve fresh;
    fresh.SetCallbackFun(&exit, &manager, 7, 7, kLocal);
    exit.sent.clear();
    FakeAvCore::Instance().ClearRecords();
    auto local = [&](GEO_Point window, int32_t status) { return Local(window, status, fresh); };
    ASSERT_EQ(local({110, 60}, GEO_MOUSE_DOWN), 0);
    EXPECT_EQ(fresh.pointCount(), 1);
    EXPECT_TRUE(Lines().empty());
    EXPECT_TRUE(exit.sent.empty());
    ASSERT_EQ(local({120, 70}, GEO_MOUSE_MOVE), 0);
    ASSERT_EQ(local({120, 70}, GEO_MOUSE_MOVE), 0);  // a repeated position stores nothing
    ASSERT_EQ(local({130, 75}, GEO_MOUSE_MOVE), 0);
    ASSERT_EQ(local(c.up, GEO_MOUSE_UP), 0);
    EXPECT_EQ(fresh.GetGeoStatus(), GEO_STATUS_FINISH);
    EXPECT_EQ(fresh.pointCount(), static_cast<int32_t>(c.points));
    ASSERT_EQ(exit.sent.size(), 3u);
    std::vector<int32_t> statuses;
    GEO_CmdDrawCurv cmd;
    for (const auto& p : exit.sent) {
      ASSERT_EQ(cmd.UnSerlize(p.bytes.data(), static_cast<int32_t>(p.bytes.size())), GEO_CmdDrawCurv::kSize);
      statuses.push_back(cmd.cmdStatus);
      EXPECT_EQ(cmd.ownerId, kLocal);
      EXPECT_EQ(p.user, 0);  // the local user is the sharer: to everyone
    }
    EXPECT_EQ(statuses, (std::vector<int32_t>{GEO_CMD_STATUS_CONTINUE, GEO_CMD_STATUS_CONTINUE, GEO_CMD_STATUS_END}));
    EXPECT_EQ(cmd.firstPoint, c.endFrom);
    EXPECT_EQ(cmd.secondPoint, c.endTo);
    // Segments on the up layer in source coordinates; angle 0 sends centre (0, 0).
    std::vector<RecordedElement> lines = Lines();
    ASSERT_EQ(lines.size(), c.points - 1);
    for (const auto& l : lines) {
      EXPECT_EQ(l.streamId, kBoard);
      EXPECT_EQ(l.element.layerPos, LAYER_UP);
      EXPECT_EQ(l.element.transFlag, 1);
      EXPECT_EQ(l.element.centralPt, (GEO_Point{0, 0}));
    }
    EXPECT_EQ(local({150, 90}, GEO_MOUSE_MOVE), -20);
  }
}

// The record counts points in 15 bits: a curve stops growing at 32,767,
// still finishes at its end, and its detail record says exactly what it
// holds, so a reader gets every point and the records after it.
TEST_F(DrawCurveTest, ACurveStopsAtWhatItsRecordCounts) {
  constexpr int32_t kPoints = 32770;
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "drawn here" : "received");
    TestCurve c;
    c.SetCallbackFun(&exit, &manager, 7, 7, kLocal);
    exit.sent.clear();
    auto at = [](int32_t i) { return GEO_Point{10 + i % 2000, 10 + i / 2000}; };
    auto window = [&](int32_t i) { return GEO_Point{at(i).x + kSourceWindow.left, at(i).y + kSourceWindow.top}; };
    for (int32_t i = 1; i < kPoints; ++i) {
      const int32_t status = i == 1 ? GEO_MOUSE_DOWN : i + 1 == kPoints ? GEO_MOUSE_UP : GEO_MOUSE_MOVE;
      if (local) {
        if (i == 1) {
          ASSERT_EQ(Local(window(0), GEO_MOUSE_DOWN, c), 0);
        }
        ASSERT_EQ(Local(window(i), i == 1 ? GEO_MOUSE_MOVE : status, c), 0) << i;
      } else {
        ASSERT_EQ(Remote(at(i - 1), at(i), status, c), 0) << i;
      }
      if (i % 1000 == 0) FakeAvCore::Instance().ClearRecords();
    }
    EXPECT_EQ(c.pointCount(), MediaDrawCurv::kMaxPoints);
    EXPECT_EQ(c.GetGeoStatus(), GEO_STATUS_FINISH);
    if (local) {
      // Nothing past the full curve went out, and its end did.
      GEO_CmdDrawCurv last;
      ASSERT_GT(last.UnSerlize(exit.sent.back().bytes.data(), GEO_CmdDrawCurv::kSize), 0);
      EXPECT_EQ(last.cmdStatus, GEO_CMD_STATUS_END);
      EXPECT_EQ(last.secondPoint, at(MediaDrawCurv::kMaxPoints - 1));
      EXPECT_EQ(exit.sent.size(), static_cast<size_t>(MediaDrawCurv::kMaxPoints));
    }
    std::vector<uint8_t> record(static_cast<size_t>(c.GetSerlizeDataLen()));
    const int32_t n = c.SerlizeDataInfo(record.data(), static_cast<int32_t>(record.size()), 1);
    ASSERT_EQ(n, MediaDrawCurv::kRecordHeadSize + 4 * MediaDrawCurv::kMaxPoints);
    TestCurve reader;
    reader.SetCallbackFun(&exit, &manager, 7, 7, kLocal);
    GEO_Rect area;
    GeoLostSet lost;
    EXPECT_EQ(reader.UnSerlizeDataInfo(kBoard, record.data(), n, nullptr, 0, &area, &lost, 1, nullptr), n);
    EXPECT_EQ(reader.points(), c.points());
    FakeAvCore::Instance().ClearRecords();
  }
}

TEST_F(DrawCurveTest, MouseUpWhereItWentDownFinishesAOnePointCurve) {
  ASSERT_EQ(Local({110, 60}, GEO_MOUSE_DOWN), 0);
  ASSERT_EQ(Local({110, 60}, GEO_MOUSE_UP), 0);
  EXPECT_EQ(curve.GetGeoStatus(), GEO_STATUS_FINISH);
  EXPECT_EQ(curve.pointCount(), 1);
  EXPECT_TRUE(exit.sent.empty());
  uint8_t buf[64];
  EXPECT_EQ(curve.SerlizeDataInfo(buf, sizeof buf, 1), 0);  // left out of whole data
}

TEST_F(DrawCurveTest, ARemoteSegmentAfterAGapIsJoined) {
  ASSERT_EQ(Remote({0, 0}, {10, 0}), 0);
  ASSERT_EQ(Remote({20, 0}, {30, 0}), 0);  // the segment 10 -> 20 was lost
  EXPECT_EQ(curve.points(), (std::vector<GEO_Point>{{0, 0}, {10, 0}, {20, 0}, {30, 0}}));
  std::vector<RecordedElement> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].element.line.startPt, (GEO_Point{10, 0}));
  EXPECT_EQ(lines[1].element.line.endPt, (GEO_Point{20, 0}));
}

// A received segment on a source no render shows now (-1) is kept for when
// it shows; one the renders refuse for another reason is not stored.
TEST_F(DrawCurveTest, ARefusedSegmentIsStoredOnlyForASourceNotShown) {
  struct Case {
    int32_t answer, result, points;
  } cases[] = {{-1, 0, 3}, {inkgeo::testing::kAvBadRecord, -3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    TestCurve received;
    FakeAvCore::Instance().SetElementHook(nullptr);
    ASSERT_EQ(Remote({0, 0}, {10, 0}, GEO_MOUSE_MOVE, received), 0);
    FakeAvCore::Instance().SetElementHook(
        [&c](int32_t, int, DrawElementParam*) { return std::optional<int32_t>(c.answer); });
    EXPECT_EQ(Remote({10, 0}, {20, 0}, GEO_MOUSE_MOVE, received), c.result);
    EXPECT_EQ(received.pointCount(), c.points);
  }
  FakeAvCore::Instance().SetElementHook(nullptr);
}

TEST_F(DrawCurveTest, RecordLengthsFollowStatusAndAge) {
  ASSERT_EQ(Remote({0, 0}, {10, 5}), 0);
  uint8_t buf[256];
  EXPECT_EQ(curve.SerlizeDataInfo(buf, 10, 0), -5);  // needs 8 * 2 + 19
  EXPECT_EQ(curve.SerlizeDataInfo(buf, sizeof buf, 0), 4);
  EXPECT_EQ(curve.GetGeoStatus(), GEO_STATUS_START);
  curve.Age(MediaDrawCurv::kFinishAfterMs);
  EXPECT_EQ(curve.SerlizeDataInfo(buf, sizeof buf, 1), 28);
  EXPECT_EQ(curve.GetGeoStatus(), GEO_STATUS_FINISH);
  EXPECT_EQ(curve.SerlizeDataInfo(buf, sizeof buf, 0), 20);
  // Bounds go out left, right, top, bottom; the count field is n << 1.
  EXPECT_EQ(buf[10] | buf[11] << 8, 0);
  EXPECT_EQ(buf[12] | buf[13] << 8, 10);
  EXPECT_EQ(buf[16] | buf[17] << 8, 5);
  EXPECT_EQ(buf[18], 4);
}

TEST_F(DrawCurveTest, ADetailRecordRebuildsEveryPointRepeatsIncluded) {
  // The sender's curve was rebuilt from a record and holds a repeat.
  TestCurve sender;
  sender.SetCallbackFun(&exit, &manager, 7, 7, 5);
  const GEO_Point pts[] = {{1, 1}, {4, 2}, {4, 2}, {9, 9}};
  uint8_t rec[64] = {};
  rec[0] = GEO_TYPE_CURVE << 3;  // finished, not selected
  rec[1] = kSource << 4 | 3;
  rec[2] = 40;
  rec[8] = 22, rec[9] = 4;  // black, width 3
  rec[10] = 1, rec[12] = 9, rec[14] = 1, rec[16] = 9;
  rec[18] = 4 << 1 | 1;
  for (int i = 0; i < 4; ++i) {
    rec[20 + 4 * i] = static_cast<uint8_t>(pts[i].x);
    rec[22 + 4 * i] = static_cast<uint8_t>(pts[i].y);
  }
  GEO_Rect area;
  GeoLostSet lost;
  uint8_t del = 0;
  ASSERT_EQ(sender.UnSerlizeDataInfo(kBoard, rec, 36, nullptr, 0, &area, &lost, 1, &del), 36);
  EXPECT_EQ(sender.points(), std::vector<GEO_Point>(std::begin(pts), std::end(pts)));
  EXPECT_EQ(sender.GetGeoStatus(), GEO_STATUS_FINISH);
  EXPECT_EQ(sender.GetGeoIndent().ownerId, 3);
  EXPECT_TRUE(area.IsValid());

  // Written again, read by a third copy: the same four points.
  uint8_t out[128];
  int32_t n = sender.SerlizeDataInfo(out, sizeof out, 1);
  ASSERT_EQ(n, 36);
  TestCurve receiver;
  receiver.SetCallbackFun(&exit, &manager, 7, 7, 5);
  ASSERT_EQ(receiver.UnSerlizeDataInfo(kBoard, out, n, nullptr, 0, &area, &lost, 1, &del), 36);
  EXPECT_EQ(receiver.points(), sender.points());
  // A summary of the same curve then asks for nothing.
  ASSERT_EQ(sender.SerlizeDataInfo(out, sizeof out, 0), 20);
  ASSERT_EQ(receiver.UnSerlizeDataInfo(kBoard, out, 20, nullptr, 0, &area, &lost, 1, &del), 20);
  EXPECT_TRUE(lost.empty());
}

TEST_F(DrawCurveTest, SummaryRecordsMoveOrAskAgain) {
  ASSERT_EQ(Remote({0, 0}, {10, 5}), 0);
  curve.SetStatus(GEO_STATUS_FINISH);
  uint8_t rec[64];
  ASSERT_EQ(curve.SerlizeDataInfo(rec, sizeof rec, 0), 20);
  GEO_Rect area;
  GeoLostSet lost;
  uint8_t del = 0;
  // Same size at +100, +50: the points follow.
  rec[10] = 100, rec[12] = 110, rec[14] = 50, rec[16] = 55;
  ASSERT_EQ(curve.UnSerlizeDataInfo(kBoard, rec, 20, nullptr, 0, &area, &lost, 1, &del), 20);
  EXPECT_EQ(curve.points(), (std::vector<GEO_Point>{{100, 50}, {110, 55}}));
  EXPECT_EQ(curve.GetGeoStatus(), GEO_STATUS_MOVE);
  EXPECT_TRUE(lost.empty());
  // Another size: the full points are asked for.
  rec[12] = 130;
  ASSERT_EQ(curve.UnSerlizeDataInfo(kBoard, rec, 20, nullptr, 0, &area, &lost, 1, &del), 20);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost.begin()->geoId, 40);
}

TEST_F(DrawCurveTest, ShortAndForeignRecordsAreRefused) {
  ASSERT_EQ(Remote({0, 0}, {10, 5}), 0);
  curve.SetStatus(GEO_STATUS_FINISH);
  uint8_t rec[64];
  ASSERT_EQ(curve.SerlizeDataInfo(rec, sizeof rec, 1), 28);
  GEO_Rect area;
  GeoLostSet lost;
  uint8_t del = 0;
  struct Case {
    const char* what;
    int32_t length;
    int32_t result;
  } table[] = {{"no header", 3, -1}, {"finished, 18 bytes", 18, -4}, {"finished, 19 bytes", 19, -4},
               {"detail shorter than its points", 27, -3}};
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(curve.UnSerlizeDataInfo(kBoard, rec, c.length, nullptr, 0, &area, &lost, 1, &del), c.result);
    EXPECT_EQ(curve.pointCount(), 2);
  }
  rec[2] = 41;  // another curve's geo id
  EXPECT_EQ(curve.UnSerlizeDataInfo(kBoard, rec, 28, nullptr, 0, &area, &lost, 1, &del), -1);
}

TEST_F(DrawCurveTest, LocalAuthorityAnswersANotOlderSummaryWithItsOwnState) {
  // Drawn and operated here: owner id equals the manage id.
  ASSERT_EQ(Local({110, 60}, GEO_MOUSE_DOWN), 0);
  ASSERT_EQ(Local({130, 80}, GEO_MOUSE_UP), 0);
  curve.SetOptSequenceForTest(0x7fff);
  uint8_t rec[64];
  ASSERT_EQ(curve.SerlizeDataInfo(rec, sizeof rec, 0), 20);
  rec[12] = 200;  // the record shows another size
  GEO_Rect area;
  GeoLostSet lost;
  uint8_t del = 0;
  exit.sent.clear();
  // An older record is ignored; one across 0x7fff is newer (serial order).
  ASSERT_EQ(curve.UnSerlizeDataInfo(kBoard, rec, 20, nullptr, 0, &area, &lost, 0x7ffe, &del), 20);
  EXPECT_TRUE(exit.sent.empty());
  ASSERT_EQ(curve.UnSerlizeDataInfo(kBoard, rec, 20, nullptr, 0, &area, &lost, 0x8000, &del), 20);
  ASSERT_EQ(exit.sent.size(), 1u);
  EXPECT_EQ(exit.sent[0].bytes[0], GEO_CMD_SYNC_GEO);
  EXPECT_EQ(exit.sent[0].wait, 700);
  EXPECT_EQ(curve.points(), (std::vector<GEO_Point>{{10, 10}, {30, 30}}));  // unchanged
}

// Resizing scales the points from the geometry of the first resize into
// the dragged corners.
TEST_F(DrawCurveTest, ResizingScalesFromTheFirstResizeGeometry) {
  struct Case {
    const char* what;
    std::vector<GEO_Point> points;
    GEO_Point grab;                // a point on the handle
    std::vector<GEO_Point> drags;  // mouse positions: down, then moves
    std::vector<GEO_Point> expected;
    GEO_Rect bounds;
  } table[] = {
      {"right edge outwards", {{0, 0}, {100, 50}, {200, 100}}, {200, 50}, {{400, 50}},
       {{0, 0}, {200, 50}, {400, 100}}, {0, 0, 400, 100}},
      {"two steps give what one step to the end gives", {{0, 0}, {100, 50}, {200, 100}}, {200, 50},
       {{400, 50}, {300, 50}}, {{0, 0}, {150, 50}, {300, 100}}, {0, 0, 300, 100}},
      {"right edge past the left one mirrors", {{0, 0}, {100, 50}, {200, 100}}, {200, 50}, {{-100, 50}},
       {{0, 0}, {-50, 50}, {-100, 100}}, {-100, 0, 0, 100}},
      {"no width at the first resize keeps every x", {{5, 0}, {5, 10}, {5, 20}}, {5, 20}, {{50, 40}},
       {{5, 0}, {5, 20}, {5, 40}}, {5, 0, 50, 40}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    TestCurve t;
    t.SetCallbackFun(&exit, &manager, 7, 7, kLocal);
    for (size_t i = 1; i < c.points.size(); ++i) ASSERT_EQ(Remote(c.points[i - 1], c.points[i], GEO_MOUSE_MOVE, t), 0);
    t.SetStatus(GEO_STATUS_FINISH);
    GEO_Point grab = c.grab;
    t.CheckIsCanEdite(&grab);
    ASSERT_NE(t.editHandle(), GEO_HANDLE_NONE);
    GEO_Rect area = kUnsetRect;
    for (size_t i = 0; i < c.drags.size(); ++i)
      ASSERT_EQ(t.EditeGeoData(0, 0, 0, c.drags[i], &area, i == 0 ? GEO_MOUSE_DOWN : GEO_MOUSE_MOVE), 0);
    EXPECT_EQ(t.points(), c.expected);
    GEO_Rect bounds;
    t.GetGeoRect(&bounds);
    EXPECT_EQ(bounds, c.bounds);
    EXPECT_EQ(t.GetGeoStatus(), GEO_STATUS_MOVE);
  }
}

}  // namespace
