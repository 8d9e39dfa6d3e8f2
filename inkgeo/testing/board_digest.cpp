/*
 * Turns the shapes of a manager into one sorted string for comparing boards. Each shape gives one
 * text of ids, status and bounds, to which a curve adds its points.
 */
#include "inkgeo/testing/board_digest.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "inkgeo/shapes/draw_curve.h"

namespace inkgeo::testing {

std::string BoardDigest(InkGeometryManager& manager) {
  std::vector<std::string> lines;
  const std::vector<InkGeometryManager::ShapePtr> shapes = manager.shapes();
  // Shapes have no lock of their own: read them under the manager's.
  auto lock = manager.LockShapes();
  for (const InkGeometryManager::ShapePtr& s : shapes) {
    // A shape marked deleted on one board then equals one already gone from the other.
    if (!s || s->GetGeoStatus() >= GEO_STATUS_DELETE) continue;
    const GEO_GeoIndent id = s->GetGeoIndent();
    GEO_Rect r = kUnsetRect;
    s->GetGeoRect(&r);
    char line[160];
    // Nine numbers of at most 11 characters plus 15 of fixed text stay below 160, so nothing is
    // cut.
    std::snprintf(line, sizeof line, "o%d g%u t%d s%d st%d r%d,%d,%d,%d", id.ownerId, id.geoId, id.geoType,
                  id.sourceId, s->GetGeoStatus(), r.left, r.top, r.right, r.bottom);
    std::string text = line;
    if (const auto* curve = dynamic_cast<const MediaDrawCurv*>(s.get())) {
      text += " p";
      for (const GEO_Point& p : curve->points()) text += " " + std::to_string(p.x) + "," + std::to_string(p.y);
    }
    lines.push_back(std::move(text));
  }
  // Sorting hides the order in which each manager holds its shapes.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + ";";
  return out;
}

}  // namespace inkgeo::testing
