// The fake media framework keeps AvCore's rules, so the engine's tests can
// rely on its codes and answers.
#include "inkgeo/testing/fake_avcore.h"

#include <gtest/gtest.h>

namespace {

using inkgeo::testing::FakeAvCore;

class FakeAvCoreTest : public ::testing::Test {
 protected:
  // The fake is one object for the whole process, so Reset comes first to drop what an earlier
  // test left. The two source areas leave a gap from x 500 to 600, and stream 1401 has two
  // renders, which the answer-once test needs.
  void SetUp() override {
    av.Reset();
    av.AddStream(1401, 2);
    av.AddSource(1401, 1, {100, 100, 500, 500});
    av.AddSource(1401, 2, {600, 100, 900, 500});
  }
  FakeAvCore& av = FakeAvCore::Instance();
};

// A line already in source coordinates (transFlag 1), so the named source decides the result and
// no window area is looked up.
DrawElementParam LineOnSource(int32_t source, int32_t layer) {
  DrawElementParam e = MakeDrawElement(ELEMENT_LINE);
  e.sourceId = source;
  e.transFlag = 1;
  e.layerPos = layer;
  e.line.startPt = {1, 1};
  e.line.endPt = {5, 5};
  return e;
}

TEST_F(FakeAvCoreTest, StreamIdsAndMissingStreamsGiveTheFrameworksCodes) {
  // A stream that exists but has no render: it must give -1, not the -9991 of an id nobody added.
  av.AddStream(1305, 0);
  struct Case {
    int32_t stream;
    // 0, 150 and 1501 lie outside the annotation ranges; 1350 and 100 lie inside them but were not
    // added.
    int32_t result;
  } table[] = {{0, -1}, {150, -1}, {1501, -1}, {1350, -9991}, {100, -9991}, {1305, -1}, {1401, 1}};
  for (const Case& c : table) {
    DrawElementParam e = LineOnSource(1, LAYER_UP);
    EXPECT_EQ(DrawElement(c.stream, &e), c.result) << c.stream;
    DrawCommandParam cmd{};
    cmd.head.cmdType = CMD_SAVE_SNAPSHOT;
    // A drawn element returns its source id, here 1, while a command that succeeds returns 0; the
    // error codes are the same for both.
    int32_t expected = c.result == 1 ? 0 : c.result;
    EXPECT_EQ(DrawCommand(c.stream, &cmd), expected) << c.stream;
  }
  EXPECT_EQ(av.elements().size(), std::size(table));  // every call is recorded
}

TEST_F(FakeAvCoreTest, ElementsOutsideBothLayersAreRefused) {
  // Layer 2 is neither LAYER_UP nor LAYER_DOWN, so even the known source 1 refuses the line.
  DrawElementParam e = LineOnSource(1, 2);
  EXPECT_EQ(DrawElement(1401, &e), -1);
  EXPECT_EQ(e.line.transStartPt, kUnsetPoint);
  e = LineOnSource(9, LAYER_DOWN);  // unknown source
  EXPECT_EQ(DrawElement(1401, &e), -1);
}

TEST_F(FakeAvCoreTest, WindowPointsLandOnTheSourceUnderThem) {
  // The engine's source question: which source lies under a window point.
  DrawElementParam e = MakeDrawElement(ELEMENT_LINE);
  // No source is named and transFlag 0 marks window coordinates, so the fake has to find the
  // source by its area.
  e.sourceId = -1;
  e.transFlag = 0;
  e.layerPos = LAYER_UP;
  e.line.startPt = e.line.endPt = {650, 120};
  EXPECT_EQ(DrawElement(1401, &e), 2);
  // Source 2 starts at {600, 100}: 650 - 600 = 50 and 120 - 100 = 20.
  EXPECT_EQ(e.line.transStartPt, (GEO_Point{50, 20}));
  EXPECT_EQ(e.result, 2);
  e.line.startPt = e.line.endPt = {550, 120};  // between the sources
  e.result = 0;
  EXPECT_EQ(DrawElement(1401, &e), -1);
}

TEST_F(FakeAvCoreTest, AQuestionIsAnsweredOnceAcrossTheRenderPair) {
  int asked = 0;
  av.SetCommandHook([&asked](int32_t, int render, DrawCommandParam* c) -> std::optional<int32_t> {
    ++asked;
    EXPECT_EQ(render, 0);
    // {7, 8} cannot be mistaken for a point the fake converted by source 1's offset of 100, which
    // would give 50 or 250.
    c->coordTranslate.transPoint = {7, 8};
    return 0;
  });
  DrawCommandParam cmd{};
  cmd.head.cmdType = CMD_COORD_TRANSLATE;
  cmd.head.sourceId = 1;
  cmd.coordTranslate.point = {150, 150};
  cmd.coordTranslate.transPoint = kUnsetPoint;
  EXPECT_EQ(DrawCommand(1401, &cmd), 0);
  // With two renders on the stream, a count of 2 would mean that the second one asked again
  // instead of returning the stored answer.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(cmd.head.answerCount, 1);
  EXPECT_EQ(cmd.coordTranslate.transPoint, (GEO_Point{7, 8}));
}

TEST_F(FakeAvCoreTest, ReversePointTurnsBackExactly) {
  DrawCommandParam cmd{};
  cmd.head.cmdType = CMD_REVERSE_POINT;
  cmd.head.sourceId = 1;
  cmd.reversePoint.angle = 90.0f;
  cmd.reversePoint.point = {100, 50};
  cmd.reversePoint.centralPt = {100, 100};
  EXPECT_EQ(DrawCommand(1401, &cmd), 0);
  // The point lies 50 above the centre and ends 50 to its left. Adding 0.5 before truncating keeps
  // a float result just under 50 from becoming 49.
  EXPECT_EQ(cmd.reversePoint.transPoint, (GEO_Point{50, 100}));
  cmd.head.sourceId = 0;  // below 1
  EXPECT_EQ(DrawCommand(1401, &cmd), -1);
}

TEST_F(FakeAvCoreTest, RecordsCopyWhatThePointersShowed) {
  GEO_Point points[3] = {{1, 2}, {3, 4}, {5, 6}};
  DrawElementParam e = MakeDrawElement(ELEMENT_CURVE_PATH);
  e.sourceId = 1;
  e.transFlag = 1;
  e.curve.points = points;
  e.curve.pointCount = 3;
  DrawElement(1401, &e);
  // Changed after the call, so a record that had kept the pointer would show {9, 9} first.
  points[0] = {9, 9};
  auto recorded = av.elements();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].curvePoints, (std::vector<GEO_Point>{{1, 2}, {3, 4}, {5, 6}}));
}

TEST_F(FakeAvCoreTest, RegistrationAndInitCodes) {
  // Returns ten times the render index for exactly one item {0, 0}, and -5 for anything else, so
  // the 20 below proves both the index and the item.
  auto layout = [](int32_t render, const LayoutState* items, int32_t count) {
    return count == 1 && items[0].value == 0 && items[0].state == 0 ? render * 10 : -5;
  };
  auto style = [](int32_t, int32_t) {};
  EXPECT_EQ(RegisterLayoutCallBack(1401, layout), 0);
  EXPECT_EQ(av.layoutCallback(1401), static_cast<LayoutCallback>(layout));
  EXPECT_EQ(av.NotifyRenderReady(1401, 2), 20);
  EXPECT_EQ(av.NotifyRenderReady(1402, 1), -1);
  EXPECT_EQ(RegisterLayoutCallBack(1401, nullptr), -1);
  EXPECT_EQ(RegisterLayoutCallBack(150, layout), -1);
  // 1402 is a valid id without a stream, hence -9991, whereas 150 above fails the range check
  // first.
  EXPECT_EQ(RegisterLayoutCallBack(1402, layout), -9991);
  EXPECT_EQ(RegisterScreenStyleCallBack(1401, style), -1);  // whiteboards have none
  EXPECT_EQ(RegisterScreenStyleCallBack(1301, style), -9991);
  av.AddStream(1301, 1);
  EXPECT_EQ(RegisterScreenStyleCallBack(1301, style), 0);
  // The callback returns nothing, so 0 says that one was registered and called; stream 1401 below
  // has none and gives -1.
  EXPECT_EQ(av.NotifyScreenStyle(1301, 2, 1), 0);
  EXPECT_EQ(av.NotifyScreenStyle(1401, 2, 1), -1);

  AvCoreInitParam param{};
  EXPECT_EQ(AvCoreInit(nullptr), -10001);
  EXPECT_EQ(AvCoreInit(&param), -10001);  // no report callback
  param.reportFunCallBack = [](int, const char*) {};
  EXPECT_EQ(AvCoreInit(&param), 0);
  av.SetInitResult(-9975);
  EXPECT_EQ(AvCoreInit(&param), -9975);
  // The two refused calls count as well as the two that passed the parameter check.
  EXPECT_EQ(av.initCalls(), 4);
}

}  // namespace
