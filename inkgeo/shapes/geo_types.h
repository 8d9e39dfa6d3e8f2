// The small value types with which the annotation shapes and the drawing
// manager describe geometry and one drawing step, and the helpers that
// every shape shares: pen-width codes, the millisecond clock and the texts
// that log lines use for points and rectangles. GEO_Point and GEO_Rect
// themselves are the media framework's (avcore/include/draw_records.h):
// one definition for the engine, AvCore and the renders.
//
// Value types without locks; the helpers keep no state and may be called
// from any thread.
#pragma once

#include <cstdint>
#include <cstdio>

#include "avcore/include/draw_records.h"

// A pen: ARGB colour (alpha in the top byte) and line width.
struct GEO_PenInfo {
  uint32_t color;
  int16_t lineWidth;

  constexpr GEO_PenInfo(uint32_t c, int16_t w) : color(c), lineWidth(w) {}
};

// A line width travels in packets as a small code: widths 2, 7, 12, 3, 6, 9
// are codes 1 to 6. Any other width gives code 0 and an error line; any
// other code (0, 7 and above) gives width 100, silently.
uint8_t S_TransPenWidth(int32_t width);
int32_t S_TransPenCode(int32_t code);

// A block of a freehand curve's points. A new block has every slot unset
// and count 0; Clear keeps the points and sets the count to 0.
struct MG_LinePointArry {
  static constexpr int kSlots = 50;
  GEO_Point points[kSlots];
  int16_t count;

  MG_LinePointArry() : count(0) {
    for (GEO_Point& p : points) p = kUnsetPoint;
  }
  void Clear() { count = 0; }
};

// One drawing step that the drawing manager hands to a shape: a local mouse
// step (fromRemote 0, currentPoint in window coordinates, converted by the
// shape in place) or a received command (fromRemote 1, everything in source
// coordinates). The text pointer is borrowed for the call; the text box
// copies what it keeps.
struct GEO_DrawActionParam {
  int32_t streamId = 0;
  int32_t sourceId = 0;
  int32_t geoId = 0;
  int32_t ownerId = 0;
  uint32_t color = 0;
  int16_t lineWidth = 0;
  GEO_Rect rect = kUnsetRect;           // bounds a received command gives
  GEO_Point firstPoint = kUnsetPoint;   // start point, or the sender's first point of a move
  GEO_Point currentPoint = kUnsetPoint; // mouse point, end point, or move vector
  int32_t optSequence = 0;
  int32_t fromRemote = 0;
  int32_t geoType = 0;
  int32_t mouseStatus = 0;              // GeoMouseStatus
  // out: the shape's bounds before the step; a line's start that spans a
  // stretch: the stretch it drew and does not keep.
  GEO_Rect previousRect = kUnsetRect;
  char* text = nullptr;
  int32_t textLength = 0;
  int32_t fontType = 0;
  // A received move command (8): the packet, borrowed for the call.
  const uint8_t* packet = nullptr;
  int32_t packetLength = 0;

  void SetGeoIndent(int32_t stream, int32_t source, int32_t owner, int32_t geo) {
    streamId = stream, sourceId = source, ownerId = owner, geoId = geo;
  }
};

// Mouse status of a drawing step.
enum GeoMouseStatus : int32_t {
  GEO_MOUSE_DOWN = 1,
  GEO_MOUSE_MOVE = 2,
  GEO_MOUSE_UP = 3,
  GEO_MOUSE_PLACE = 4,  // a flag or a text box placed in one step
};

// Milliseconds on a monotonic clock with an arbitrary origin. Every shape
// stamps its last activity with it.
int64_t GetTickMs();

// A log text formatted into a fixed buffer (cut, never overrun), so that
// building a log line allocates nothing.
template <int N>
struct GeoText {
  char text[N];
  const char* c_str() const { return text; }
};
using GeoLogText = GeoText<128>;

// "pt(%d,%d)"
GeoLogText FormatPoint(const GEO_Point& p);
// "pt(%d,%d)->trPt(%d,%d)": a point and what it became.
GeoLogText FormatPointPair(const GEO_Point& p, const GEO_Point& translated);
// "rect(%d,%d,%d,%d)" (left, top, right, bottom)
GeoLogText FormatRect(const GEO_Rect& r);
// "rect(%d,%d,%d,%d)->trRect(%d,%d,%d,%d)"
GeoLogText FormatRectPair(const GEO_Rect& r, const GEO_Rect& translated);
// "color:%d,linWidth:%d", the colour as a signed decimal.
GeoLogText FormatPen(const GEO_PenInfo& pen);
