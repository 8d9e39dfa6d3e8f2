// A shape's own history: recording, deleting, undo and redo.
#include <gtest/gtest.h>

#include "inkgeo/shapes/draw_base.h"
#include "inkgeo/shapes/tests/test_shape.h"
#include "inkgeo/testing/fake_avcore.h"

namespace {

using inkgeo::testing::FakeAvCore;
using inkgeo::testing::TestShape;

constexpr int32_t kBoard = 1401;
constexpr int32_t kLocal = 1;

// Fixture around one shape owned by the local participant, at (10, 10) to (50, 50) with pen width
// 4. Tests push history entries by hand as if a change had just been made, then step through them
// with Undo and Redo.
class DrawHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeAvCore::Instance().Reset();
    FakeAvCore::Instance().AddStream(kBoard, 1);
    shape.SetCallbackFun(nullptr, &manager, 0, 0, kLocal);
    shape.Place(kBoard, 1, kLocal, 5, GEO_TYPE_RECT, {10, 10, 50, 50});
    shape.SetPen(0xff000000, 4);
  }

  // Output arguments left null are replaced by local ones, so a test passes only what it checks.
  // The margin starts at -1, which shows that a successful undo really wrote the 4 expected below.
  int32_t Undo(GEO_Rect* area = nullptr, GEO_Point* first = nullptr, GEO_Point* vector = nullptr) {
    int32_t kind = GEO_HISTORY_UNDO, margin = -1;
    GEO_Rect a;
    GEO_Point f = kUnsetPoint, v = kUnsetPoint;
    int32_t ret = shape.OnDrawCommand(&kind, area ? area : &a, &margin, first ? first : &f, vector ? vector : &v,
                                      nullptr, 0);
    if (ret == 0) {
      EXPECT_EQ(margin, 4);
    }
    return ret;
  }
  int32_t Redo(GEO_Point* first = nullptr, GEO_Point* vector = nullptr) {
    int32_t kind = GEO_HISTORY_REDO, margin = -1;
    GEO_Rect a;
    GEO_Point f = kUnsetPoint, v = kUnsetPoint;
    return shape.OnDrawCommand(&kind, &a, &margin, first ? first : &f, vector ? vector : &v, nullptr, 0);
  }

  GlobalSourceManage manager;
  TestShape shape;
};

TEST_F(DrawHistoryTest, UndoAndRedoOfACreation) {
  // A creation has no earlier position to go back to, so its entry carries the unset point.
  shape.pushOptPos(GEO_OPT_CREATE, 0.0f, kUnsetPoint);
  GEO_Rect area;
  ASSERT_EQ(Undo(&area), 0);
  EXPECT_EQ(shape.GetGeoStatus(), GEO_STATUS_DELETE);
  EXPECT_EQ(shape.GetDeleteUserId(), kLocal);
  EXPECT_EQ(area, (GEO_Rect{10, 10, 50, 50}));
  EXPECT_EQ(Undo(), -1);  // nothing left to undo
  ASSERT_EQ(Redo(), 0);
  EXPECT_EQ(shape.GetGeoStatus(), GEO_STATUS_FINISH);
  // 255 stands for no deleter: redoing the creation clears the user id that the undo had set.
  EXPECT_EQ(shape.GetDeleteUserId(), 255);
  EXPECT_EQ(Redo(), -1);
  // The entry travels between the two lists: undo takes it to the redo list and redo brings it
  // back, so one remains.
  EXPECT_EQ(shape.undoHistory().size(), 1u);
}

TEST_F(DrawHistoryTest, UndoAndRedoOfADeletion) {
  GEO_Rect area;
  // No entry is pushed by hand here, because a local deletion records itself.
  ASSERT_EQ(shape.DeleteGeoElement(0, &area, kLocal), 0);
  ASSERT_EQ(shape.undoHistory().size(), 1u);
  EXPECT_EQ(shape.undoHistory()[0].optType, GEO_OPT_DELETE);
  EXPECT_EQ(shape.undoHistory()[0].firstPoint, kUnsetPoint);
  ASSERT_EQ(Undo(), 0);
  EXPECT_EQ(shape.GetGeoStatus(), GEO_STATUS_FINISH);
  ASSERT_EQ(Redo(), 0);
  EXPECT_EQ(shape.GetGeoStatus(), GEO_STATUS_DELETE);
  EXPECT_EQ(shape.GetDeleteUserId(), kLocal);
}

TEST_F(DrawHistoryTest, UndoOfAMoveMovesBackAndRedoMovesAgain) {
  // The shape was at (100, 100) and is now at (150, 120).
  shape.Place(kBoard, 1, kLocal, 5, GEO_TYPE_RECT, {150, 120, 200, 170});
  // The entry holds the position before the move, while the shape already stands at the new one.
  shape.pushOptPos(GEO_OPT_MOVE, 0.0f, {100, 100});
  GEO_Point first, vector;
  ASSERT_EQ(Undo(nullptr, &first, &vector), 0);
  EXPECT_EQ(first, (GEO_Point{150, 120}));
  // The vector is the recorded position minus the current one: 100 - 150 = -50 and 100 - 120 =
  // -20. The first point reports where the shape stood before the undo.
  EXPECT_EQ(vector, (GEO_Point{-50, -20}));
  EXPECT_EQ(shape.bounds(), (GEO_Rect{100, 100, 150, 150}));
  EXPECT_EQ(shape.GetGeoStatus(), GEO_STATUS_FINISH);  // the move left it in 4
  ASSERT_EQ(Redo(&first, &vector), 0);
  EXPECT_EQ(first, (GEO_Point{100, 100}));
  EXPECT_EQ(vector, (GEO_Point{50, 20}));
  EXPECT_EQ(shape.bounds(), (GEO_Rect{150, 120, 200, 170}));
  // Undo and redo each went through the shape's own move operation once.
  EXPECT_EQ(shape.moves, 2);
}

TEST_F(DrawHistoryTest, EditSwapsGeometryBothWays) {
  shape.SetAngle(30.0f);
  GEO_Rect before{0, 0, 20, 20};
  // The entry keeps the old rectangle with the old angle 0, while the shape has its present bounds
  // and 30 degrees. Undo exchanges the two sets, which is what lets redo restore the angle as
  // well.
  shape.pushOptRect(GEO_OPT_EDIT, &before, 0.0f);
  ASSERT_EQ(Undo(), 0);
  EXPECT_EQ(shape.bounds(), before);
  EXPECT_EQ(shape.angle(), 0.0f);
  ASSERT_EQ(Redo(), 0);
  EXPECT_EQ(shape.bounds(), (GEO_Rect{10, 10, 50, 50}));
  EXPECT_EQ(shape.angle(), 30.0f);
}

TEST_F(DrawHistoryTest, NewestChangeFirstAndRedoSurvivesNewRecords) {
  shape.pushOptPos(GEO_OPT_CREATE, 0.0f, kUnsetPoint);
  shape.pushOptPos(GEO_OPT_MOVE, 0.0f, {10, 10});
  GEO_Rect r{1, 1, 2, 2};
  shape.pushOptRect(GEO_OPT_EDIT, &r, 0.0f);
  ASSERT_EQ(Undo(), 0);
  ASSERT_EQ(shape.redoHistory().size(), 1u);
  EXPECT_EQ(shape.redoHistory().back().optType, GEO_OPT_EDIT);
  shape.pushOptPos(GEO_OPT_MOVE, 0.0f, {10, 10});
  EXPECT_EQ(shape.redoHistory().size(), 1u);  // recording keeps the undone entry
  ASSERT_EQ(Redo(), 0);
  // The redone edit goes on top of the move recorded after it was undone, so the next undo would
  // take the edit first.
  EXPECT_EQ(shape.undoHistory().back().optType, GEO_OPT_EDIT);
}

TEST_F(DrawHistoryTest, ShapeDeletedByAnotherRefusesUndoAndRedo) {
  shape.pushOptPos(GEO_OPT_CREATE, 0.0f, kUnsetPoint);
  ASSERT_EQ(shape.DeleteGeoElement(1, nullptr, 3), 0);  // received: no history
  EXPECT_EQ(shape.undoHistory().size(), 1u);
  // Both directions are refused with -100 before any entry is taken, so the creation stays in the
  // undo list.
  EXPECT_EQ(Undo(), -100);
  EXPECT_EQ(Redo(), -100);
  EXPECT_EQ(shape.undoHistory().size(), 1u);
  EXPECT_EQ(shape.GetGeoStatus(), GEO_STATUS_DELETE);
}

TEST_F(DrawHistoryTest, DeletionAreaCoversTheSelectionFrame) {
  struct Case {
    bool selected;
    GEO_Rect area;
  } table[] = {{true, {6, 6, 54, 54}}, {false, {10, 10, 50, 50}}};
  for (const Case& c : table) {
    // The first pass leaves the shape deleted, so it is placed afresh for the second.
    shape.Place(kBoard, 1, kLocal, 5, GEO_TYPE_RECT, {10, 10, 50, 50});
    shape.SetSelect(0, c.selected);
    GEO_Rect area;
    ASSERT_EQ(shape.DeleteGeoElement(0, &area, kLocal), 0);
    // A selected shape reports 4 units more on each side, so 10 to 50 becomes 6 to 54. Without a
    // selection the area is the plain bounds.
    EXPECT_EQ(area, c.area);
  }
  // Deleting again replaces the deleter; an invalid shape is not deleted.
  ASSERT_EQ(shape.DeleteGeoElement(1, nullptr, 4), 0);
  EXPECT_EQ(shape.GetDeleteUserId(), 4);
  shape.Place(kBoard, 1, kLocal, 5, GEO_TYPE_RECT, {10, 10, 50, 50}, GEO_STATUS_INVALID);
  // Taken just before the refused call, so the comparison holds whatever the deletions above have
  // recorded.
  size_t entries = shape.undoHistory().size();
  EXPECT_EQ(shape.DeleteGeoElement(0, nullptr, kLocal), -1);
  EXPECT_EQ(shape.GetGeoStatus(), GEO_STATUS_INVALID);
  EXPECT_EQ(shape.undoHistory().size(), entries);
}

TEST_F(DrawHistoryTest, HistoryKeepsTheNewestEntriesUpToItsCap) {
  // Five more entries than fit are pushed, numbered from 0. Numbers 0 to 4 fall off the old end,
  // so the front is 5 and the back is the cap plus 4.
  for (int i = 0; i < int(MediaDrawBase::kHistoryCap) + 5; ++i) shape.pushOptPos(GEO_OPT_MOVE, 0.0f, {i, i});
  ASSERT_EQ(shape.undoHistory().size(), MediaDrawBase::kHistoryCap);
  EXPECT_EQ(shape.undoHistory().front().firstPoint, (GEO_Point{5, 5}));
  EXPECT_EQ(shape.undoHistory().back().firstPoint.x, int(MediaDrawBase::kHistoryCap) + 4);
}

}  // namespace
