// The position tables of the display-window grid (12 rows x 24 columns):
// where window i of n goes in the equal grid and in the big-and-small grid
// (the last window takes the big cell), the filler cells of the big-and-small
// grid, and the ratio type each place gets. Up to six windows the tables are
// fixed; more windows share a generic equal grid of ceil(sqrt(n)) columns.
// Pure functions, any thread.
#pragma once

#include <optional>
#include <vector>

#include "display_widget.h"

namespace center_grid {

inline constexpr int kRows = 12;
inline constexpr int kColumns = 24;

// The cell of window i of n (0 <= i < n); nullopt when n is 0, i is out of
// range or n windows cannot fit the grid at all.
std::optional<GridCell> cell(bool equal_model, int i, int n);
// Filler windows of the big-and-small grid: the empty small cells with two or
// three working windows; none otherwise.
std::vector<GridCell> filler_cells(bool equal_model, int n);
// 1 for the places that show a wide picture, else 0.
int ratio_type(bool equal_model, int i, int n);

}  // namespace center_grid
