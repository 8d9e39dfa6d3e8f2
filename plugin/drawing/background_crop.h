// The part of the whiteboard's background picture that covers a board of
// another aspect ratio: the picture keeps its own aspect ratio, is centred,
// and what overflows is cut off. Pure arithmetic.
#pragma once

#include "avcore/include/draw_records.h"

namespace draw {

// Recomputes `crop` (left, top, right, bottom in picture pixels) when it is
// empty or does not match the board's aspect ratio, and says whether it
// did; a matching crop is kept.
bool fit_background_crop(int board_width, int board_height, int picture_width, int picture_height,
                         GEO_Rect* crop);

}  // namespace draw
