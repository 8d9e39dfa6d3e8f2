/*
 * Maps a window's index and the window count to rows, columns and spans of the grid. Counts up to
 * six are looked up as table[n - 1][i], larger ones are computed, and the fillers are the small
 * cells the table leaves free. CenterWidget::update_layout hides a window that gets no cell.
 */
#include "center_grid.h"

#include <cmath>

namespace center_grid {

namespace {

using Table = std::vector<GridCell>;

const std::vector<Table>& equal_table() {
  static const std::vector<Table> table{
      {{0, 0, 12, 24}},
      {{3, 0, 6, 12}, {3, 12, 6, 12}},
      {{0, 6, 6, 12}, {6, 0, 6, 12}, {6, 12, 6, 12}},
      {{0, 0, 6, 12}, {0, 12, 6, 12}, {6, 0, 6, 12}, {6, 12, 6, 12}},
      {{0, 0, 8, 12}, {0, 12, 8, 12}, {8, 0, 4, 8}, {8, 8, 4, 8}, {8, 16, 4, 8}},
      {{0, 0, 8, 12}, {0, 12, 8, 12}, {8, 0, 4, 6}, {8, 6, 4, 6}, {8, 12, 4, 6}, {8, 18, 4, 6}},
  };
  return table;
}

// The cells each window of n uses in the big-and-small grid; the last one is
// the big cell.
const std::vector<Table>& big_small_table() {
  static const std::vector<Table> table{
      {{0, 0, 12, 24}},
      {{0, 0, 4, 6}, {0, 6, 12, 18}},
      {{0, 0, 4, 6}, {4, 0, 4, 6}, {0, 6, 12, 18}},
      {{0, 0, 4, 6}, {4, 0, 4, 6}, {8, 0, 4, 6}, {0, 6, 12, 18}},
      {{0, 0, 3, 6}, {3, 0, 3, 6}, {6, 0, 3, 6}, {9, 0, 3, 6}, {0, 6, 12, 18}},
      {{0, 3, 4, 6}, {4, 3, 4, 6}, {8, 3, 4, 6}, {8, 9, 4, 6}, {8, 15, 4, 6}, {0, 9, 8, 12}},
  };
  return table;
}

constexpr int kTabled = 6;

// For n = 7 there are 3 columns and 3 rows, so spans are 4 rows by 8 columns and window 4 starts
// at row 4, column 8. The largest count that fits is 156, as 13 columns by 12 rows.
std::optional<GridCell> generic_cell(int i, int n) {
  const int columns = int(std::ceil(std::sqrt(double(n))));
  const int rows = (n + columns - 1) / columns;
  if (columns > kColumns || rows > kRows) return std::nullopt;
  const int row_span = kRows / rows;
  const int column_span = kColumns / columns;
  return GridCell{i / columns * row_span, i % columns * column_span, row_span, column_span};
}

}  // namespace

std::optional<GridCell> cell(bool equal_model, int i, int n) {
  // The range test must come first, since the table is indexed unchecked below.
  if (n <= 0 || i < 0 || i >= n) return std::nullopt;
  if (n > kTabled) return generic_cell(i, n);
  return (equal_model ? equal_table() : big_small_table())[n - 1][i];
}

std::vector<GridCell> filler_cells(bool equal_model, int n) {
  if (equal_model) return {};
  if (n == 2) return {{4, 0, 4, 6}, {8, 0, 4, 6}};
  if (n == 3) return {{8, 0, 4, 6}};
  return {};
}

int ratio_type(bool equal_model, int i, int n) {
  if (equal_model) return (n == 6 || (n == 5 && (i == 0 || i == 1))) ? 1 : 0;
  return (n == 2 || n == 3 || n == 4 || n == 6 || (n == 5 && i == 4)) ? 1 : 0;
}

}  // namespace center_grid
