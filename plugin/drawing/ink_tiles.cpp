#include "plugin/drawing/ink_tiles.h"

#include <algorithm>
#include <cstring>
#include <utility>


namespace draw {

namespace {

// Whether any of `count` pixels from `row` is not 0; eight at a time, as
// the pixels of a tile without ink are all read.
bool holds_ink(const uint32_t* row, int count) {
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    uint64_t words[4];
    std::memcpy(words, row + i, sizeof(words));
    if ((words[0] | words[1] | words[2] | words[3]) != 0) return true;
  }
  for (; i < count; ++i)
    if (row[i] != 0) return true;
  return false;
}

}  // namespace

InkTiles InkTiles::scan(const uint8_t* pixels, int stride, const PixelRect& region, int tile) {
  InkTiles t = all(region.width, region.height, tile);
  std::fill(t.marks_.begin(), t.marks_.end(), uint8_t(0));
  for (int r = 0; r < t.rows_; ++r) {
    uint8_t* marks = t.marks_.data() + size_t(r) * size_t(t.cols_);
    const int y_end = std::min(region.height, (r + 1) * t.tile_);
    int unmarked = t.cols_;
    for (int y = r * t.tile_; y < y_end && unmarked > 0; ++y) {
      const uint32_t* row =
          reinterpret_cast<const uint32_t*>(pixels + size_t(region.y + y) * size_t(stride)) + region.x;
      for (int c = 0; c < t.cols_; ++c) {
        if (marks[c] != 0) continue;
        const int x = c * t.tile_;
        if (holds_ink(row + x, std::min(t.tile_, region.width - x))) {
          marks[c] = 1;
          --unmarked;
        }
      }
    }
  }
  return t;
}

InkTiles InkTiles::all(int width, int height, int tile) {
  InkTiles t;
  if (width <= 0 || height <= 0 || tile <= 0) return t;
  t.width_ = width;
  t.height_ = height;
  t.tile_ = tile;
  t.cols_ = (width + tile - 1) / tile;
  t.rows_ = (height + tile - 1) / tile;
  t.marks_.assign(size_t(t.cols_) * size_t(t.rows_), 1);
  return t;
}

bool InkTiles::empty() const {
  return std::find(marks_.begin(), marks_.end(), uint8_t(1)) == marks_.end();
}

InkTiles InkTiles::united(const InkTiles& other) const {
  if (width_ != other.width_ || height_ != other.height_ || tile_ != other.tile_) {
    return all(width_, height_, tile_);
  }
  InkTiles t = *this;
  for (size_t i = 0; i < t.marks_.size(); ++i) t.marks_[i] |= other.marks_[i];
  return t;
}

std::vector<PixelRect> InkTiles::rects() const {
  // Runs of the row above, still open: they grow down while the next row
  // has a run over the same columns.
  struct Run {
    int c0, c1, r0;
  };
  std::vector<PixelRect> out;
  std::vector<Run> open, next;
  auto close = [&](const Run& run, int r1) {
    const int x = run.c0 * tile_, y = run.r0 * tile_;
    out.push_back(PixelRect{x, y, std::min(width_, run.c1 * tile_) - x, std::min(height_, r1 * tile_) - y});
  };
  for (int r = 0; r <= rows_; ++r) {
    next.clear();
    const uint8_t* marks = marks_.data() + size_t(r) * size_t(cols_);
    for (int c = 0; r < rows_ && c < cols_;) {
      if (marks[c] == 0) {
        ++c;
        continue;
      }
      const int c0 = c;
      while (c < cols_ && marks[c] != 0) ++c;
      next.push_back(Run{c0, c, r});
    }
    // Both lists are in column order: a run continues an open one over the
    // same columns; open runs that none continues end above this row.
    size_t k = 0;
    for (Run& run : next) {
      while (k < open.size() && open[k].c0 < run.c0) close(open[k++], r);
      if (k < open.size() && open[k].c0 == run.c0 && open[k].c1 == run.c1) run.r0 = open[k++].r0;
    }
    while (k < open.size()) close(open[k++], r);
    open.swap(next);
  }
  return out;
}

void store_straight_by_tiles(ArgbSurface& surface, std::vector<uint8_t>* argb, InkTiles* held) {
  if (!surface.valid()) return;
  const int width = surface.width(), height = surface.height();
  const size_t bytes = size_t(width) * size_t(height) * 4;
  if (argb->size() != bytes) {
    argb->assign(bytes, 0);
    *held = InkTiles();
  }
  const uint8_t* pixels = surface.pixels();
  InkTiles ink = InkTiles::scan(pixels, surface.stride(), PixelRect{0, 0, width, height});
  for (const PixelRect& part : ink.united(*held).rects()) surface.store_straight(argb->data(), width * 4, part);
  *held = std::move(ink);
}

}  // namespace draw
