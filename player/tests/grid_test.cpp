// The grid's position tables: every window of 1 to 6 gets its own cell
// inside the 12 x 24 grid, the two models differ where they should, and
// more than six windows get a generic grid instead of reading past the
// tables.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "center_grid.h"

namespace {

using center_grid::cell;

// Each cell covers a half-open range of rows and columns, so cells that only share an edge don't
// overlap: {0, 0, 4, 6} ends before row 4, where {4, 0, 4, 6} begins, and 4 < 0 + 4 is false.
bool overlaps(const GridCell& a, const GridCell& b) {
  return a.row < b.row + b.row_span && b.row < a.row + a.row_span && a.column < b.column + b.column_span &&
         b.column < a.column + a.column_span;
}

void expect_disjoint_inside(bool equal, int n) {
  std::vector<GridCell> cells;
  for (int i = 0; i < n; ++i) {
    const auto c = cell(equal, i, n);
    // A failed ASSERT returns from this helper only, before the empty result is dereferenced; the
    // calling test goes on with its next check.
    ASSERT_TRUE(c) << "window " << i << " of " << n;
    EXPECT_GE(c->row, 0);
    EXPECT_GE(c->column, 0);
    EXPECT_GT(c->row_span, 0);
    EXPECT_GT(c->column_span, 0);
    EXPECT_LE(c->row + c->row_span, center_grid::kRows);
    EXPECT_LE(c->column + c->column_span, center_grid::kColumns);
    cells.push_back(*c);
  }
  // Fillers join after the n windows, so an index of n or more in an overlap message means a
  // filler. They are checked for overlap, not against the grid's edges.
  for (const GridCell& f : center_grid::filler_cells(equal, n)) cells.push_back(f);
  for (size_t a = 0; a < cells.size(); ++a)
    for (size_t b = a + 1; b < cells.size(); ++b)
      EXPECT_FALSE(overlaps(cells[a], cells[b])) << "n=" << n << " cells " << a << " and " << b;
}

TEST(GridTables, EveryCountFromOneToSixteenFitsWithoutOverlap) {
  for (int n = 1; n <= 16; ++n) {
    // The span and edge checks in the helper don't print n, so the trace supplies it.
    SCOPED_TRACE(n);
    expect_disjoint_inside(true, n);
    expect_disjoint_inside(false, n);
  }
}

TEST(GridTables, TabledCells) {
  struct Case {
    bool equal;
    int n;
    int i;
    GridCell expected;
  };
  // Entries give n before i, while cell() takes i before n. In the big-and-small rows from two
  // windows up, the last index holds the big cell.
  const Case cases[] = {
      {true, 1, 0, {0, 0, 12, 24}},   {true, 2, 1, {3, 12, 6, 12}},   {true, 3, 0, {0, 6, 6, 12}},
      {true, 4, 3, {6, 12, 6, 12}},   {true, 5, 4, {8, 16, 4, 8}},    {true, 6, 5, {8, 18, 4, 6}},
      {false, 1, 0, {0, 0, 12, 24}},  {false, 2, 0, {0, 0, 4, 6}},    {false, 2, 1, {0, 6, 12, 18}},
      {false, 3, 1, {4, 0, 4, 6}},    {false, 3, 2, {0, 6, 12, 18}},  {false, 4, 3, {0, 6, 12, 18}},
      {false, 5, 3, {9, 0, 3, 6}},    {false, 5, 4, {0, 6, 12, 18}},  {false, 6, 0, {0, 3, 4, 6}},
      {false, 6, 5, {0, 9, 8, 12}},
  };
  for (const Case& c : cases) {
    const auto got = cell(c.equal, c.i, c.n);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.expected) << "equal=" << c.equal << " n=" << c.n << " i=" << c.i;
  }
}

TEST(GridTables, FillersOnlyForTwoOrThreeBigAndSmall) {
  // With two windows the small one takes rows 0 to 3 of the left six columns; the fillers complete
  // that strip at rows 4 and 8. A third window takes row 4, leaving one filler.
  EXPECT_EQ(center_grid::filler_cells(false, 2), (std::vector<GridCell>{{4, 0, 4, 6}, {8, 0, 4, 6}}));
  EXPECT_EQ(center_grid::filler_cells(false, 3), (std::vector<GridCell>{{8, 0, 4, 6}}));
  for (int n : {1, 4, 5, 6, 9}) EXPECT_TRUE(center_grid::filler_cells(false, n).empty()) << n;
  for (int n = 1; n <= 9; ++n) EXPECT_TRUE(center_grid::filler_cells(true, n).empty()) << n;
}

TEST(GridTables, RatioTypes) {
  EXPECT_EQ(center_grid::ratio_type(true, 0, 6), 1);
  EXPECT_EQ(center_grid::ratio_type(true, 1, 5), 1);
  EXPECT_EQ(center_grid::ratio_type(true, 2, 5), 0);
  EXPECT_EQ(center_grid::ratio_type(true, 0, 4), 0);
  // In these four cases type 1 goes with cells 1.5 times as wide as high in grid units (4 by 6, 12
  // by 18), and type 0 with twice as wide (3 by 6, 12 by 24).
  EXPECT_EQ(center_grid::ratio_type(false, 0, 2), 1);
  EXPECT_EQ(center_grid::ratio_type(false, 3, 5), 0);
  EXPECT_EQ(center_grid::ratio_type(false, 4, 5), 1);
  EXPECT_EQ(center_grid::ratio_type(false, 0, 1), 0);
}

TEST(GridTables, MoreThanSixWindowsUseAGenericGrid) {
  // Nine windows: three rows of three, each 4 rows by 8 columns.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(*cell(true, i, 9), (GridCell{i / 3 * 4, i % 3 * 8, 4, 8})) << i;
  // The big-and-small model has no table past six either.
  EXPECT_EQ(*cell(false, 6, 7), *cell(true, 6, 7));
  // Pins the value too, since the comparison above would also pass if both models were wrong
  // alike: index 6 gives row 6 / 3 * 4 = 8 and column 6 % 3 * 8 = 0.
  EXPECT_EQ(*cell(true, 6, 7), (GridCell{8, 0, 4, 8}));
}

TEST(GridTables, OutOfRangeAndTooManyWindowsGiveNoCell) {
  EXPECT_FALSE(cell(true, 0, 0));
  // Indexes run from 0 to n - 1, so 3 of 3 is one past the end.
  EXPECT_FALSE(cell(true, 3, 3));
  EXPECT_FALSE(cell(false, -1, 2));
  // 13 rows of windows cannot fit 12 grid rows.
  EXPECT_FALSE(cell(true, 0, 13 * 13));
  // The limit itself still fits: twelve rows of windows, one grid row each.
  EXPECT_TRUE(cell(true, 0, 12 * 12));
}

}  // namespace
