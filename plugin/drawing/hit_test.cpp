/*
 * Decides whether a small box around a point meets a shape's outline by painting the outline into
 * a cairo mask the size of that box and looking for a set sample. hit_rect builds the box,
 * shape_query turns a select record into a ShapeQuery, and shape_hit takes both. The ShapeQuery
 * only borrows the record's point array, which must therefore outlive it. No state is kept between
 * calls. rects_overlap is separate and compares integer edges without a mask.
 */
#include "plugin/drawing/hit_test.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "plugin/drawing/canvas.h"

namespace draw {

namespace {

constexpr double kSubpixels = 4;         // samples a pixel along each axis
constexpr double kMaxMaskSamples = 1 << 22;  // a larger box is sampled more coarsely
constexpr double kPi = 3.14159265358979323846;

// Only adds a closed path; the caller sets the fill rule and fills.
void polygon(cairo_t* cr, const std::vector<PointF>& points) {
  if (points.empty()) return;
  cairo_move_to(cr, points[0].x, points[0].y);
  for (size_t i = 1; i < points.size(); ++i) cairo_line_to(cr, points[i].x, points[i].y);
  cairo_close_path(cr);
}

// Draws a unit circle under a scaled matrix. An empty size is skipped because a zero scale would
// put the cairo context into an error state. Restoring brings back the matrix but keeps the path,
// and the new sub-path stops a line from joining this ellipse to the previous one.
void ellipse(cairo_t* cr, double x, double y, double w, double h) {
  if (w <= 0 || h <= 0) return;
  cairo_save(cr);
  cairo_translate(cr, x + w / 2, y + h / 2);
  cairo_scale(cr, w / 2, h / 2);
  cairo_new_sub_path(cr);
  cairo_arc(cr, 0, 0, 1, 0, 2 * kPi);
  cairo_close_path(cr);
  cairo_restore(cr);
}

// One polygon of the free line's band: the points shifted by -d, then back
// along the points shifted by +d.
std::vector<PointF> band(const GEO_Point* p, int n, double dx, double dy) {
  // For (0, 0), (10, 0) shifted by (1, 1) this gives (-1, -1), (9, -1), (11, 1), (1, 1), a
  // parallelogram around the segment.
  std::vector<PointF> out;
  out.reserve(static_cast<size_t>(n) * 2);
  for (int i = 0; i < n; ++i) out.push_back({p[i].x - dx, p[i].y - dy});
  for (int i = n - 1; i >= 0; --i) out.push_back({p[i].x + dx, p[i].y + dy});
  return out;
}

// Rows are addressed by stride because cairo may pad them beyond the width; in an A8 surface each
// sample is one byte.
bool any_pixel(cairo_surface_t* mask) {
  cairo_surface_flush(mask);
  const uint8_t* data = cairo_image_surface_get_data(mask);
  const int stride = cairo_image_surface_get_stride(mask);
  const int w = cairo_image_surface_get_width(mask);
  const int h = cairo_image_surface_get_height(mask);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (data[y * stride + x]) return true;
  return false;
}

}  // namespace

// With t 5, x 100 gives 90 to 110, while x 10 shifts to 0 and is cut to 0 to 10. A t of 0 gives an
// empty box, which shape_hit answers with 0.
PixelRect hit_rect(GEO_Point p, int t) {
  PixelRect r;
  if (p.x - 2 * t < 1) {
    r.x = 0;
    r.width = 2 * t;
  } else {
    r.x = p.x - 2 * t;
    r.width = 4 * t;
  }
  if (p.y - 2 * t < 1) {
    r.y = 0;
    r.height = 2 * t;
  } else {
    r.y = p.y - 2 * t;
    r.height = 4 * t;
  }
  return r;
}

ShapeQuery shape_query(const DrawCheckSelectCmd& q) {
  ShapeQuery shape;
  shape.graph_type = q.graphType;
  shape.shape = q.shapeRect;
  shape.points = q.points;
  // A null array forces the count to 0, whatever the record says.
  shape.point_count = q.points != nullptr ? q.pointCount : 0;
  shape.tolerance = q.penWidth;
  return shape;
}

int shape_hit(const ShapeQuery& q, PixelRect hit) {
  // Checked before the cast, so the switch below needs no default case.
  if (q.graph_type < 0 || q.graph_type > 3) return -1;
  // This also keeps area above zero for the division that follows.
  if (hit.width <= 0 || hit.height <= 0) return 0;
  // The shape region is filled into a mask covering only the hit box (at
  // a few samples a pixel): any sample set means they meet. The tolerance
  // comes from a record, so a huge box is sampled coarsely rather than
  // allocated at full size.
  const double area = static_cast<double>(hit.width) * hit.height;
  // Up to 512 by 512 pixels the full 4 samples per axis fit the limit. A box of 1024 by 1024 gets
  // sqrt(2^22 / 2^20) = 2.
  const double scale = std::min(kSubpixels, std::sqrt(kMaxMaskSamples / area));
  const int mask_w = std::max(1, static_cast<int>(std::ceil(hit.width * scale)));
  const int mask_h = std::max(1, static_cast<int>(std::ceil(hit.height * scale)));
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, mask_w, mask_h);
  // cairo returns an error surface rather than null, so it still has to be destroyed; the answer
  // is then no hit.
  if (cairo_surface_status(mask) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(mask);
    return 0;
  }
  cairo_t* cr = cairo_create(mask);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_scale(cr, scale, scale);
  // Moves the box's corner to the mask's origin before the scale applies: with hit.x 90 and scale
  // 4, x 92 lands in column 8.
  cairo_translate(cr, -hit.x, -hit.y);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  const double t = q.tolerance;
  const GEO_Rect& s = q.shape;
  switch (static_cast<GraphType>(q.graph_type)) {
    case GraphType::kFreeLine:
      if (q.points && q.point_count > 0) {
        cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
        // A segment running along the (t, t) direction has no area in this first band; the second,
        // shifted only sideways, gives it width. They are filled separately so that the even-odd
        // rule does not cancel their overlap.
        polygon(cr, band(q.points, q.point_count, t, t));
        cairo_fill(cr);
        polygon(cr, band(q.points, q.point_count, t, 0));
        cairo_fill(cr);
      }
      break;
    case GraphType::kEllipse:
    case GraphType::kRectangle: {
      const double w = s.right - s.left, h = s.bottom - s.top;
      // The band lies inside the box, 2t thick: a 100 by 60 shape with t 5 has an 80 by 40 hole.
      // Outer and inner outlines share one even-odd fill, which cuts the hole. If either inner
      // size reaches 0, the whole shape counts as a hit.
      const double iw = std::max(0.0, w - 4 * t), ih = std::max(0.0, h - 4 * t);
      cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
      if (q.graph_type == static_cast<int>(GraphType::kEllipse)) {
        ellipse(cr, s.left, s.top, w, h);
        ellipse(cr, s.left + 2 * t, s.top + 2 * t, iw, ih);
      } else {
        if (w > 0 && h > 0) cairo_rectangle(cr, s.left, s.top, w, h);
        if (iw > 0 && ih > 0) cairo_rectangle(cr, s.left + 2 * t, s.top + 2 * t, iw, ih);
      }
      cairo_fill(cr);
      break;
    }
    case GraphType::kTriangle: {
      const double m = (s.left + s.right) / 2, l = s.left, r = s.right, top = s.top, b = s.bottom;
      cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
      // Each edge becomes a strip reaching t above and below it. The three are filled one by one,
      // since a common even-odd fill would clear the places where they overlap at the corners.
      polygon(cr, {{m, top - t}, {l, b - t}, {l, b + t}, {m, top + t}, {m, top - t}});
      cairo_fill(cr);
      polygon(cr, {{l, b - t}, {r, b - t}, {r, b + t}, {l, b + t}, {l, b - t}});
      cairo_fill(cr);
      polygon(cr, {{r, b - t}, {m, top - t}, {m, top + t}, {r, b + t}, {r, b - t}});
      cairo_fill(cr);
      break;
    }
  }
  cairo_destroy(cr);
  const bool met = any_pixel(mask);
  cairo_surface_destroy(mask);
  return met ? 1 : 0;
}

// The comparison is strict, so 0 to 10 and 10 to 20 give left 10, right 10 and no overlap. An
// empty or inverted rectangle overlaps nothing.
bool rects_overlap(const GEO_Rect& a, const GEO_Rect& b) {
  const int64_t left = std::max(a.left, b.left), right = std::min(a.right, b.right);
  const int64_t top = std::max(a.top, b.top), bottom = std::min(a.bottom, b.bottom);
  return left < right && top < bottom;
}

}  // namespace draw
