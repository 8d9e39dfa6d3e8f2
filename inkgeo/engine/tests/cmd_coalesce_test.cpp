// Thinning of one command batch: which messages the command thread
// executes, in which order, from a batch taken in one cycle.
#include "inkgeo/engine/cmd_coalesce.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// No equality operator is defined here, so lists are compared through Text rather than directly.
struct Msg {
  int32_t id, x, y;
};

// Flattens a list in order, so one string comparison covers ids, points, order and count, and a
// failure prints readably: {2, 150, 150} becomes "2@150,150 ".
std::string Text(const std::vector<Msg>& list) {
  std::string out;
  for (const Msg& m : list) out += std::to_string(m.id) + "@" + std::to_string(m.x) + "," + std::to_string(m.y) + " ";
  return out;
}

// Runs the command thread's loop over one batch and returns what it
// executed. `last` is the last executed point before the batch.
std::vector<Msg> Execute(const std::vector<Msg>& queued, GeoLastPoint last) {
  // Declared before the batch, so it is destroyed after any blocks still queued there.
  GeoBlockPool pool;
  GeoCmdBatch batch;
  for (const Msg& m : queued) {
    std::unique_ptr<GeoBlock> b = pool.Alloc(nullptr, 0);
    b->msgId = m.id, b->x = m.x, b->y = m.y;
    batch.push_back(std::move(b));
  }
  std::vector<Msg> executed;
  while (!batch.empty()) {
    // The first take sees the batch before any compaction. That is why the first move of a run
    // survives: 10,10 executes, then 20,20 and 30,30 go, and 40,40 stays as the final message.
    std::unique_ptr<GeoBlock> next = GeoCmdTakeNext(batch, last, pool);
    if (!next) break;
    // Copy the fields before Release, which takes ownership of the block.
    executed.push_back({next->msgId, next->x, next->y});
    // Nearness is measured from the last executed point, so dropped messages must not move it.
    last = {next->x, next->y};
    pool.Release(std::move(next));
    GeoCmdCompact(batch, pool);
  }
  return executed;
}

TEST(CmdCoalesce, BatchesExecuteTheExpectedMessages) {
  struct Case {
    const char* what;
    // Rows using -10,-10 stand for nothing executed yet; a near row such as 100,100 makes moves at
    // 100 and 101 skippable.
    GeoLastPoint last;
    std::vector<Msg> queued;
    std::vector<Msg> executed;
  } cases[] = {
      {"moves near the last point are skipped; the far one runs",
       {100, 100},
       {{2, 100, 100}, {2, 101, 101}, {2, 150, 150}},
       {{2, 150, 150}}},
      {"a drag: the moves between down and up are dropped",
       {-10, -10},
       {{1, 10, 10}, {2, 20, 20}, {2, 30, 30}, {2, 40, 40}, {3, 50, 50}},
       {{1, 10, 10}, {3, 50, 50}}},
      {"a lone move runs even when near: it is not droppable", {100, 100}, {{2, 101, 101}}, {{2, 101, 101}}},
      {"the first and the last of a run of moves run",
       {-10, -10},
       {{2, 10, 10}, {2, 20, 20}, {2, 30, 30}, {2, 40, 40}},
       {{2, 10, 10}, {2, 40, 40}}},
      {"hovers thin like moves", {-10, -10}, {{4, 10, 10}, {4, 20, 20}, {4, 30, 30}}, {{4, 10, 10}, {4, 30, 30}}},
      {"internal messages and text are never thinned, even at the last point",
       {5, 5},
       {{1104, 5, 5}, {1079, 5, 5}, {1108, 5, 5}, {1080, 5, 5}},
       {{1104, 5, 5}, {1079, 5, 5}, {1108, 5, 5}, {1080, 5, 5}}},
      {"downs and ups at the last point run",
       {7, 7},
       {{1, 7, 7}, {3, 7, 7}, {1, 7, 7}},
       {{1, 7, 7}, {3, 7, 7}, {1, 7, 7}}},
      {"before anything ran nothing with non-negative coordinates is near",
       {-10, -10},
       {{2, 0, 0}, {3, 0, 0}},
       {{2, 0, 0}, {3, 0, 0}}},
      {"ids below 1079 other than down and up are thinned",
       {-10, -10},
       {{1, 1, 1}, {1082, 1, 1}, {1078, 9, 9}, {3, 2, 2}},
       {{1, 1, 1}, {1082, 1, 1}, {3, 2, 2}}},
  };
  // Each row gets a fresh pool and batch, and its description labels a failure.
  for (const Case& c : cases) EXPECT_EQ(Text(Execute(c.queued, c.last)), Text(c.executed)) << c.what;
}

TEST(CmdCoalesce, NearIsComparedUnsigned) {
  GeoBlock m;
  m.x = 2, m.y = 2;
  EXPECT_FALSE(GeoCmdNear(m, {1, 1}));  // 1 - 3 wraps to a large unsigned bound
  // The lower bound is inclusive: 5 - 3 = 2 equals the coordinate.
  EXPECT_TRUE(GeoCmdNear(m, {5, 5}));
  // Only x misses, since 6 - 3 = 3 exceeds 2, so both axes must be near.
  EXPECT_FALSE(GeoCmdNear(m, {6, 5}));
  m.x = -1, m.y = -1;
  EXPECT_FALSE(GeoCmdNear(m, {-3, -3}));  // the window -6..0 is empty when unsigned
}

}  // namespace
