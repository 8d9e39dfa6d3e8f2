// A layout item's clip rectangle as the renders keep it: each edge within
// the source (left and right from 0 to its width, top and bottom from 0 to
// its height), so that no clip value, whatever road it came by, yields a
// rectangle outside the source's layers or a size that overflows. A right
// or bottom of 0 still means the source's own edge; a negative one, which
// lies before any left or top, shows nothing, as a right equal to the left
// does: both edges are then put at the source's far edge.
#pragma once

#include <algorithm>
#include <cstdint>

#include "avcore/include/zr_media_render.h"

namespace draw {

inline VirtualLayerInfo clip_within_source(const VirtualLayerInfo& item) {
  VirtualLayerInfo t = item;
  const int32_t w = std::max<int32_t>(item.srcW, 0), h = std::max<int32_t>(item.srcH, 0);
  if (item.clipRight < 0) {
    t.clipLeft = t.clipRight = w;
  } else {
    t.clipLeft = std::clamp(item.clipLeft, 0, w);
    t.clipRight = std::clamp(item.clipRight, 0, w);
  }
  if (item.clipBottom < 0) {
    t.clipTop = t.clipBottom = h;
  } else {
    t.clipTop = std::clamp(item.clipTop, 0, h);
    t.clipBottom = std::clamp(item.clipBottom, 0, h);
  }
  return t;
}

}  // namespace draw
