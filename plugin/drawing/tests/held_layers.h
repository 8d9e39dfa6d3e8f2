// What a render's annotation layers hold, read through its drawing host:
// the bytes of both layers of every source among `ids` that has them.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "plugin/drawing/draw_host.h"

namespace draw::testing {

inline size_t held_layer_bytes(DrawHost& host, const std::vector<int>& ids) {
  std::lock_guard lock(host.drawing_mutex());
  size_t held = 0;
  for (int id : ids) {
    for (int layer = 0; layer < 2; ++layer) {
      LayerTarget t;
      if (!host.find_layer(id, layer, &t) || t.surface == nullptr) continue;
      held += size_t(cairo_image_surface_get_width(t.surface)) * size_t(cairo_image_surface_get_height(t.surface)) * 4;
    }
  }
  return held;
}

}  // namespace draw::testing
