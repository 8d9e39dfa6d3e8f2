// Test support: one layout item of a 1280 x 720 source from its id and
// destination rectangle.
#pragma once

#include "avcore/layer/layer_layout.h"

namespace layertest {

inline avcore::LayerItem Item(int id, int x, int y, int w, int h) {
  avcore::LayerItem item;
  item.sourceId = static_cast<int16_t>(id);
  item.srcW = 1280;
  item.srcH = 720;
  item.x = static_cast<int16_t>(x);
  item.y = static_cast<int16_t>(y);
  item.dstW = static_cast<int16_t>(w);
  item.dstH = static_cast<int16_t>(h);
  return item;
}

}  // namespace layertest
