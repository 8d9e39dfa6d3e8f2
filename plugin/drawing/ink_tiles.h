// Where a mostly transparent layer holds ink, by tiles. A layer is cut into
// square tiles (the last column and row of tiles may be smaller); a tile
// holds ink when any of its pixels is not 0. A render refills and draws a
// layer only over the tiles that hold ink now or held it before, so that
// ink around the whole page costs the page's edges, not the page; the
// marked tiles come out merged into few rectangles.
//
// A plain value; not thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "plugin/drawing/argb_surface.h"
#include "plugin/drawing/picture_compose.h"

namespace draw {

// Tile side for layers: small enough that a stroke around the page marks
// a thin band, large enough that a page of strokes stays a few rectangles.
constexpr int kInkTile = 32;

class InkTiles {
 public:
  // No tiles: a layer of no size, nothing marked.
  InkTiles() = default;

  // The tiles of `region` of `pixels` (4 bytes a pixel, rows `stride` bytes
  // apart, the region inside the buffer) that hold ink, tile (0, 0) at the
  // region's top left; `tile` pixels a side (at least 1). Reads each pixel
  // of a tile without ink once, and a tile with ink up to its first ink.
  static InkTiles scan(const uint8_t* pixels, int stride, const PixelRect& region, int tile = kInkTile);
  // Every tile of a `width` x `height` layer marked.
  static InkTiles all(int width, int height, int tile = kInkTile);

  int width() const { return width_; }
  int height() const { return height_; }
  // Whether no tile is marked.
  bool empty() const;
  // The tiles marked here or in `other`; every tile of this size when the
  // two differ in size or tile side (what `other` marked cannot be placed).
  InkTiles united(const InkTiles& other) const;
  // The marked tiles as rectangles that do not overlap, in the region's
  // coordinates and within its size: a run of marked tiles in a row of
  // tiles is one rectangle, and runs over the same columns in consecutive
  // rows are one. Empty when nothing is marked.
  std::vector<PixelRect> rects() const;

 private:
  int width_ = 0, height_ = 0;
  int tile_ = kInkTile;
  int cols_ = 0, rows_ = 0;
  std::vector<uint8_t> marks_;  // cols_ x rows_, row by row; 1 = holds ink
};

// Keeps `*argb`, a straight-alpha copy of `surface` (rows `width() x 4`
// bytes apart), equal to it by converting only the tiles that hold ink now
// or held it at the last call (`*held`, which each call updates): elsewhere
// both are 0 (transparent). An `*argb` of another size is made anew
// (zeroed) and converted whole, as is one with a `*held` of another size
// (such as a new InkTiles()).
void store_straight_by_tiles(ArgbSurface& surface, std::vector<uint8_t>* argb, InkTiles* held);

}  // namespace draw
