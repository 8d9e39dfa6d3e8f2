/*
 * Maps line widths to packet codes and back by searching one shared table in both directions,
 * reads the monotonic clock, and formats points, rectangles and pens into fixed buffers that are
 * returned by value for log lines.
 */
#include "inkgeo/shapes/geo_types.h"

#include "inkgeo/shapes/geo_log.h"
#include "platform/clock.h"

namespace {

struct PenCode {
  int32_t width;
  uint8_t code;
};
constexpr PenCode kPenCodes[] = {{2, 1}, {7, 2}, {12, 3}, {3, 4}, {6, 5}, {9, 6}};
constexpr int32_t kUnknownCodeWidth = 100;

}  // namespace

uint8_t S_TransPenWidth(int32_t width) {
  for (const PenCode& c : kPenCodes)
    if (c.width == width) return c.code;
  // A width outside the table, such as 5, ends here with code 0, and S_TransPenCode turns that
  // code into width 100, so the original width does not survive the round trip.
  GEO_LOG_ERROR("[GEO]S_TransPenWidth failed:%d:%d", width, 0);
  return 0;
}

int32_t S_TransPenCode(int32_t code) {
  for (const PenCode& c : kPenCodes)
    if (c.code == code) return c.width;
  return kUnknownCodeWidth;
}

int64_t GetTickMs() { return static_cast<int64_t>(plat::monotonic_ms()); }

GeoLogText FormatPoint(const GEO_Point& p) {
  GeoLogText t;
  snprintf(t.text, sizeof t.text, "pt(%d,%d)", p.x, p.y);
  return t;
}

GeoLogText FormatPointPair(const GEO_Point& p, const GEO_Point& q) {
  GeoLogText t;
  snprintf(t.text, sizeof t.text, "pt(%d,%d)->trPt(%d,%d)", p.x, p.y, q.x, q.y);
  return t;
}

GeoLogText FormatRect(const GEO_Rect& r) {
  GeoLogText t;
  snprintf(t.text, sizeof t.text, "rect(%d,%d,%d,%d)", r.left, r.top, r.right, r.bottom);
  return t;
}

GeoLogText FormatRectPair(const GEO_Rect& r, const GEO_Rect& q) {
  GeoLogText t;
  snprintf(t.text, sizeof t.text, "rect(%d,%d,%d,%d)->trRect(%d,%d,%d,%d)", r.left, r.top, r.right, r.bottom,
           q.left, q.top, q.right, q.bottom);
  return t;
}

GeoLogText FormatPen(const GEO_PenInfo& pen) {
  GeoLogText t;
  // The cast makes an opaque colour negative: 0xff000000 is printed as -16777216.
  snprintf(t.text, sizeof t.text, "color:%d,linWidth:%d", static_cast<int32_t>(pen.color), pen.lineWidth);
  return t;
}
