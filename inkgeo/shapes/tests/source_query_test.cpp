// The source question before a local drawing step.
#include "inkgeo/shapes/source_query.h"

#include <gtest/gtest.h>

#include "inkgeo/testing/fake_avcore.h"

namespace {

using inkgeo::testing::FakeAvCore;

// The fake answers a line in window coordinates with the source under its start point and writes
// the converted point: x 250 less the window's left edge 200 gives 50.
TEST(SourceQuery, AsksWithAZeroLengthLineAndReadsTheAnswer) {
  FakeAvCore& av = FakeAvCore::Instance();
  av.Reset();
  av.AddStream(1301, 2);
  av.AddSource(1301, 3, {200, 0, 900, 700});
  struct Case {
    GEO_Point window;
    int32_t source;
    GEO_Point inSource;
    size_t asked;
  } table[] = {
      {{250, 10}, 3, {50, 10}, 1},
      {{100, 10}, -1, kUnsetPoint, 1},     // no source there
      {{5001, 10}, -1, kUnsetPoint, 0},    // beyond 5000: not asked
      {{10, 5001}, -1, kUnsetPoint, 0},
      {{5000, 5000}, -1, kUnsetPoint, 1},  // asked; outside every source
  };
  for (const Case& c : table) {
    av.ClearRecords();
    // Starting from a set point shows that a failed query overwrites it with kUnsetPoint.
    GEO_Point p{1, 1};
    EXPECT_EQ(QuerySourceUnderPoint(1301, c.window, &p), c.source) << c.window.x << "," << c.window.y;
    EXPECT_EQ(p, c.inSource);
    auto asked = av.elements();
    // The stream has two renders, yet one call leaves one record. ASSERT guards the access to
    // asked[0] below.
    ASSERT_EQ(asked.size(), c.asked);
    if (c.asked == 0) continue;
    const DrawElementParam& e = asked[0].element;
    EXPECT_EQ(e.elementType, ELEMENT_LINE);
    // The source is what is being asked for, so the element must not name one.
    EXPECT_LE(e.sourceId, 0);
    EXPECT_EQ(e.transFlag, 0);
    EXPECT_EQ(e.drawFlag, 0);
    EXPECT_EQ(e.layerPos, LAYER_UP);
    EXPECT_EQ(e.penWidth, 1);
    EXPECT_EQ(e.color, 0xffa0a0a0u);
    EXPECT_EQ(e.line.startPt, c.window);
    EXPECT_EQ(e.line.endPt, c.window);
    EXPECT_EQ(e.line.arrow, 0);
  }
}

}  // namespace
