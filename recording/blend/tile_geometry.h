// The mixer's arithmetic on tiles: where a source lands inside its layout
// rectangle (fit with bars, or fill with a crop), and which tiles a picture
// tile hides. Pure integer arithmetic; thread-safe.
#pragma once

#include <cstdint>

namespace frameblend {

struct LayoutRect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const LayoutRect&) const = default;
};

// The picture rectangle on the canvas and the even crop margins of the
// source.
struct Placement {
  int left = 0, top = 0, right = 0, bottom = 0;
  int cropX = 0, cropY = 0;
  bool operator==(const Placement&) const = default;
};

enum class FitMode { kFit, kFill };
inline FitMode FitModeOf(int32_t fitMode) { return fitMode == 1 ? FitMode::kFit : FitMode::kFill; }

// false (nothing written) when the source or the rectangle has no area:
// such a tile shows nothing.
bool PlaceSource(const LayoutRect& layout, int srcWidth, int srcHeight, FitMode mode, Placement* out);

// Whether a picture tile with layout `picture` hides the tile with layout
// `other`: the same rectangle, or centres closer than half the summed
// extents in both directions (tiles that only touch stay visible).
bool PictureHides(const LayoutRect& picture, const LayoutRect& other);

}  // namespace frameblend
