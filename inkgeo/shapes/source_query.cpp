#include "inkgeo/shapes/source_query.h"

#include "avcore/include/avcore_annotation.h"

namespace {

constexpr uint32_t kQueryColor = 0xffa0a0a0;

}  // namespace

int32_t QuerySourceUnderPoint(int32_t streamId, GEO_Point windowPoint, GEO_Point* sourcePoint) {
  if (sourcePoint) *sourcePoint = kUnsetPoint;
  if (windowPoint.x > kSourceQueryLimit || windowPoint.y > kSourceQueryLimit) return -1;
  // A line of no length in window coordinates on the upper layer, drawn
  // nowhere (draw flag 0): the renders answer the source under it.
  DrawElementParam e = MakeDrawElement(ELEMENT_LINE);
  e.sourceId = -1;
  e.drawFlag = 0;
  e.transFlag = 0;
  e.color = kQueryColor;
  e.penWidth = 1;
  e.layerPos = LAYER_UP;
  e.line.startPt = e.line.endPt = windowPoint;
  e.line.arrow = 0;
  int32_t source = DrawElement(streamId, &e);
  if (sourcePoint && source >= 0) *sourcePoint = e.line.transStartPt;
  return source;
}
