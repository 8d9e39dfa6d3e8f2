// Layout items for the tests: one VirtualLayerInfo from its fields.
#pragma once

#include <string>

#include "avcore/include/draw_records.h"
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

// A line drawn in source pixels (drawFlag set), as the annotation engine
// sends it.
inline DrawElementParam line_element(int source, GEO_Point from, GEO_Point to, int pen_width,
                                     uint32_t color = 0xFF0000FF) {
  DrawElementParam e = MakeDrawElement(ELEMENT_LINE);
  e.sourceId = source;
  e.transFlag = 1;
  e.drawFlag = 1;
  e.color = color;
  e.penWidth = pen_width;
  e.centralPt = {0, 0};
  e.line.startPt = from;
  e.line.endPt = to;
  return e;
}

// "clip L T R B", for failure traces.
template <class Clip>
std::string clip_text(const Clip& c) {
  return "clip " + std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]) + " " +
         std::to_string(c[3]);
}

}  // namespace layerpaint::testing
