// One entry of a shape's own operation history (undo and redo of the local
// participant's changes to that shape).
#pragma once

#include <cstdint>

#include "avcore/include/draw_records.h"

enum GeoOptType : int32_t {
  GEO_OPT_CREATE = 1,  // creation by a local drawing step
  GEO_OPT_MOVE = 2,    // a local move; holds the first point before it
  GEO_OPT_DELETE = 3,  // a deletion
  GEO_OPT_EDIT = 6,    // a resize or rotation; holds the geometry before it
};

struct GEO_OptData {
  int32_t optType = 0;
  GEO_Point firstPoint = kUnsetPoint;  // reference point at the time of a move
  GEO_Point lineStart = kUnsetPoint;   // curve or line: defining points before an edit
  GEO_Point lineEnd = kUnsetPoint;
  GEO_Point unused = kUnsetPoint;
  GEO_Rect rect = kUnsetRect;          // flag, rectangle or text box: bounds before an edit
  float angle = 0.0f;                  // the shape's angle when recorded
};
