// Layout items for the tests: one VirtualLayerInfo from its fields.
#pragma once

#include "avcore/include/zr_media_render.h"

namespace layerpaint::testing {

inline VirtualLayerInfo item(int id, int w, int h, int fmt, int x, int y, int dw, int dh, int order = 1) {
  VirtualLayerInfo i{};
  i.sourceid = int16_t(id);
  i.srcW = int16_t(w);
  i.srcH = int16_t(h);
  i.fmt = fmt;
  i.xPos = int16_t(x);
  i.yPos = int16_t(y);
  i.dstW = int16_t(dw);
  i.dstH = int16_t(dh);
  i.order = order;
  return i;
}

}  // namespace layerpaint::testing
