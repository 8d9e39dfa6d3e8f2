// The geometry of the annotation queries: whether a point hits a shape's
// outline (with the pen width as tolerance) and whether two rectangles
// overlap. Regions are exact up to a quarter pixel; shapes that only touch
// do not overlap. Pure functions, thread-safe.
#pragma once

#include "avcore/include/draw_records.h"
#include "plugin/drawing/picture_compose.h"

namespace draw {

enum class GraphType { kFreeLine = 0, kEllipse = 1, kRectangle = 2, kTriangle = 3 };

// The box tested around point `p` with tolerance `t` (pixels): 4t wide and
// high around the point, cut at 0 (a coordinate below 1 after the shift
// gives 0 and a 2t size).
PixelRect hit_rect(GEO_Point p, int t);

struct ShapeQuery {
  int graph_type = 0;          // GraphType
  GEO_Rect shape{};            // ellipse, rectangle and triangle
  const GEO_Point* points = nullptr;  // free line
  int point_count = 0;
  int tolerance = 0;           // the pen width
};

// The shape a select query (command 3) asks about.
ShapeQuery shape_query(const DrawCheckSelectCmd& q);

// 1 when `hit` meets the shape's outline band, 0 when not, -1 for an
// unknown graph type.
int shape_hit(const ShapeQuery& shape, PixelRect hit);

// Whether two rectangles (left, top, right, bottom) share any area.
bool rects_overlap(const GEO_Rect& a, const GEO_Rect& b);

}  // namespace draw
