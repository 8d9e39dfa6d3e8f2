/*
 * Turns pens, brushes and shapes into Cairo paths, strokes and fills on one context. Lines,
 * polylines and arcs go through `stroke_open_path`, which handles caps and arrow heads; closed
 * shapes set the current path and leave it to `stroke_closed` or `fill_current`. The context keeps
 * its state between calls, so pen settings, antialiasing and source are set again before each
 * stroke or fill, and temporary transforms or clips sit between a save and a restore. Cairo's
 * errors are collected at the end of a call by `status`.
 */
#include "plugin/drawing/canvas.h"

#include <cmath>

namespace draw {

namespace {

constexpr double kPi = 3.14159265358979323846;

double alpha_of(uint32_t argb) { return static_cast<double>(argb >> 24) / 255.0; }

// Cairo has one cap setting for both ends of a line, so only equal caps that are not arrows can be
// left to it.
bool same_cap_both_ends(const Pen& pen) {
  return pen.start_cap == pen.end_cap && pen.start_cap != LineCap::kArrow;
}

cairo_line_cap_t cairo_cap(LineCap cap) {
  return cap == LineCap::kRound ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT;
}

// The checkerboard tile: two squares of each colour, premultiplied.
cairo_pattern_t* checkerboard_pattern(uint32_t fore, uint32_t back) {
  const int side = 2 * kCheckerSquare;
  cairo_surface_t* tile = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
  cairo_t* cr = cairo_create(tile);
  // The source operator replaces pixels, so a translucent foreground does not blend with the
  // background colour painted first.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  set_cairo_color(cr, back);
  cairo_paint(cr);
  set_cairo_color(cr, fore);
  cairo_rectangle(cr, 0, 0, kCheckerSquare, kCheckerSquare);
  cairo_rectangle(cr, kCheckerSquare, kCheckerSquare, kCheckerSquare, kCheckerSquare);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(tile);
  // The pattern holds its own reference to the tile, so this one can go.
  cairo_surface_destroy(tile);
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT);
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
  return pattern;
}

void add_color_stop(cairo_pattern_t* pattern, double offset, uint32_t argb) {
  cairo_pattern_add_color_stop_rgba(pattern, offset, ((argb >> 16) & 0xff) / 255.0,
                                    ((argb >> 8) & 0xff) / 255.0, (argb & 0xff) / 255.0,
                                    alpha_of(argb));
}

void ellipse_path(cairo_t* cr, RectF r) {
  cairo_save(cr);
  cairo_translate(cr, r.x + r.width / 2, r.y + r.height / 2);
  cairo_scale(cr, r.width / 2, r.height / 2);
  cairo_new_sub_path(cr);
  cairo_arc(cr, 0, 0, 1, 0, 2 * kPi);
  cairo_close_path(cr);
  // The path keeps its shape after the restore, while a later stroke uses the caller's transform
  // again; otherwise the pen's width would be stretched with the unit circle.
  cairo_restore(cr);
}

}  // namespace

void set_cairo_color(cairo_t* cr, uint32_t argb) {
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xff) / 255.0, ((argb >> 8) & 0xff) / 255.0,
                        (argb & 0xff) / 255.0, alpha_of(argb));
}

Canvas::Canvas(cairo_surface_t* target) {
  if (target && cairo_surface_status(target) == CAIRO_STATUS_SUCCESS) cr_ = make_context(target);
}

// A Cairo context keeps its first error and ignores later drawing, so after one failure each
// further call on this canvas that reaches here reports that same failure.
Status Canvas::status() const {
  if (!cr_) return kInvalidParameter;
  switch (cairo_status(cr_.get())) {
    case CAIRO_STATUS_SUCCESS:
      return kOk;
    case CAIRO_STATUS_NO_MEMORY:
      return kOutOfMemory;
    case CAIRO_STATUS_INVALID_MATRIX:
      return kInvalidParameter;
    default:
      return kGenericError;
  }
}

Status Canvas::translate(double x, double y) {
  if (!cr_) return kInvalidParameter;
  cairo_translate(cr_.get(), x, y);
  return status();
}

Status Canvas::rotate(double degrees) {
  if (!cr_) return kInvalidParameter;
  // Refused before it reaches the matrix, so the context stays usable.
  if (!std::isfinite(degrees)) return kInvalidParameter;
  cairo_rotate(cr_.get(), degrees * kPi / 180.0);
  return status();
}

Status Canvas::reset_transform() {
  if (!cr_) return kInvalidParameter;
  cairo_identity_matrix(cr_.get());
  return status();
}

PointF Canvas::to_surface(PointF world) const {
  if (cr_) cairo_user_to_device(cr_.get(), &world.x, &world.y);
  return world;
}

Status Canvas::set_clip(RectF rect) {
  if (!cr_) return kInvalidParameter;
  cairo_t* cr = cr_.get();
  cairo_reset_clip(cr);
  // The identity transform is needed only while the rectangle is added, to read it as surface
  // pixels. The path survives the restore, but a clip would not, so clipping comes after it.
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_new_path(cr);
  cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
  cairo_restore(cr);
  cairo_clip(cr);
  return status();
}

Status Canvas::reset_clip() {
  if (!cr_) return kInvalidParameter;
  cairo_reset_clip(cr_.get());
  return status();
}

void Canvas::set_source(uint32_t argb) { set_cairo_color(cr_.get(), argb); }

void Canvas::apply_pen(const Pen& pen) {
  cairo_t* cr = cr_.get();
  cairo_set_antialias(cr, smoothing_ == Smoothing::kNone ? CAIRO_ANTIALIAS_NONE
                                                         : CAIRO_ANTIALIAS_DEFAULT);
  cairo_set_line_width(cr, pen.width);
  cairo_set_line_join(cr, pen.join == LineJoin::kRound ? CAIRO_LINE_JOIN_ROUND
                                                       : CAIRO_LINE_JOIN_MITER);
  cairo_set_miter_limit(cr, 10);
  if (pen.dash == DashStyle::kDashDot) {
    const double w = pen.width;
    // Dash, gap, dot, gap: a pen of width 2 gives 6, 2, 2, 2 in world units.
    const double pattern[] = {3 * w, w, w, w};
    cairo_set_dash(cr, pattern, 4, 0);
  } else {
    // The context remembers the dashes of an earlier pen, so a solid one has to clear them.
    cairo_set_dash(cr, nullptr, 0, 0);
  }
}

// An open figure: the caps of both ends may differ, and an arrow head
// replaces the last part of the line. The figure is drawn opaque into a
// group laid down once with the pen's alpha, so overlapping pieces (cap over
// line, head over shaft) never blend twice.
Status Canvas::stroke_open_path(const Pen& pen, const std::vector<PointF>& in) {
  // The negated comparison also turns away a NaN width.
  if (!cr_ || in.size() < 2 || !(pen.width > 0)) return kInvalidParameter;
  cairo_t* cr = cr_.get();
  std::vector<PointF> points = in;
  const double w = pen.width;
  bool head = false;
  PointF tip, left, right;
  if (pen.end_cap == LineCap::kArrow) {
    const PointF b = points.back();
    const PointF a = points[points.size() - 2];
    const double length = std::hypot(b.x - a.x, b.y - a.y);
    // Two equal end points give no direction, so no head is drawn. Otherwise, for a line from (0,
    // 0) to (10, 0) with width 2 and a 3 x 3 arrow, h = 6 and half = 3: the base is at (4, 0) and
    // the corners are at (4, 3) and (4, -3).
    if (length > 0) {
      const double dx = (b.x - a.x) / length, dy = (b.y - a.y) / length;
      const double h = pen.arrow.height * w, half = pen.arrow.width * w / 2;
      const PointF base{b.x - dx * h, b.y - dy * h};
      tip = b;
      left = {base.x - dy * half, base.y + dx * half};
      right = {base.x + dy * half, base.y - dx * half};
      head = true;
      // The shaft stops at the head's base, so its blunt end does not show beside the tip. When
      // the head is at least as long as the last segment, that segment is dropped; a two-point
      // line then has one point left and only its head is drawn.
      if (h < length) {
        points.back() = base;
      } else {
        points.pop_back();
      }
    }
  }
  apply_pen(pen);
  const bool plain = same_cap_both_ends(pen) && !head;
  if (!plain) cairo_push_group(cr);
  // Inside the group everything is opaque; the pen's alpha is applied once, when the group is
  // painted.
  const uint32_t color = plain ? pen.color : (pen.color | 0xFF000000u);
  set_source(color);
  if (points.size() >= 2) {
    cairo_new_path(cr);
    cairo_move_to(cr, points[0].x, points[0].y);
    for (size_t i = 1; i < points.size(); ++i) cairo_line_to(cr, points[i].x, points[i].y);
    cairo_set_line_cap(cr, plain ? cairo_cap(pen.start_cap) : CAIRO_LINE_CAP_BUTT);
    cairo_stroke(cr);
    if (!plain) {
      cairo_set_dash(cr, nullptr, 0, 0);
      // Round ends are added as discs of the pen's width over a line with butt caps, each end on
      // its own.
      auto round_end = [&](PointF p) {
        cairo_new_path(cr);
        cairo_arc(cr, p.x, p.y, w / 2, 0, 2 * kPi);
        cairo_fill(cr);
      };
      if (pen.start_cap == LineCap::kRound) round_end(points.front());
      if (pen.end_cap == LineCap::kRound) round_end(points.back());
    }
  }
  if (head) {
    cairo_new_path(cr);
    cairo_move_to(cr, tip.x, tip.y);
    cairo_line_to(cr, left.x, left.y);
    cairo_line_to(cr, right.x, right.y);
    cairo_close_path(cr);
    cairo_fill(cr);
  }
  if (!plain) {
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, alpha_of(pen.color));
  }
  return status();
}

// The current path as a closed outline. An inset outline lies wholly inside
// the figure: a stroke twice as wide, clipped to the figure.
Status Canvas::stroke_closed(const Pen& pen) {
  if (!(pen.width > 0)) {
    // Drops the path the caller built, so that it does not linger in the context.
    cairo_new_path(cr_.get());
    return kInvalidParameter;
  }
  cairo_t* cr = cr_.get();
  apply_pen(pen);
  set_source(pen.color);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  // With width 4 the stroke is 8 wide, 4 on each side of the outline; the clip removes the outer
  // 4. The clip must preserve the path for the stroke, and the restore takes back both clip and
  // width.
  if (pen.alignment == PenAlignment::kInset) {
    cairo_save(cr);
    cairo_clip_preserve(cr);
    cairo_set_line_width(cr, pen.width * 2);
    cairo_stroke(cr);
    cairo_restore(cr);
  } else {
    cairo_stroke(cr);
  }
  return status();
}

Status Canvas::draw_line(const Pen& pen, PointF from, PointF to) {
  return stroke_open_path(pen, {from, to});
}

Status Canvas::draw_polyline(const Pen& pen, const std::vector<PointF>& points) {
  // Doubling the point meets the two-point minimum of `stroke_open_path`; round caps then make a
  // dot, flat ones leave nothing.
  if (points.size() == 1) return draw_line(pen, points[0], points[0]);
  return stroke_open_path(pen, points);
}

Status Canvas::draw_rectangle(const Pen& pen, RectF r) {
  if (!cr_) return kInvalidParameter;
  cairo_new_path(cr_.get());
  cairo_rectangle(cr_.get(), r.x, r.y, r.width, r.height);
  return stroke_closed(pen);
}

Status Canvas::draw_ellipse(const Pen& pen, RectF r) {
  if (!cr_) return kInvalidParameter;
  cairo_new_path(cr_.get());
  ellipse_path(cr_.get(), r);
  return stroke_closed(pen);
}

Status Canvas::draw_polygon(const Pen& pen, const std::vector<PointF>& points) {
  if (!cr_ || points.size() < 2) return kInvalidParameter;
  cairo_t* cr = cr_.get();
  cairo_new_path(cr);
  cairo_move_to(cr, points[0].x, points[0].y);
  for (size_t i = 1; i < points.size(); ++i) cairo_line_to(cr, points[i].x, points[i].y);
  cairo_close_path(cr);
  return stroke_closed(pen);
}

Status Canvas::draw_arc(const Pen& pen, RectF r, double start, double sweep) {
  if (!cr_ || !(r.width > 0) || !(r.height > 0)) return kInvalidParameter;
  // The arc as points (one every 2 degrees at most), so that its ends get
  // the pen's caps like any open figure.
  const int steps = std::max(2, static_cast<int>(std::ceil(std::fabs(sweep) / 2)));
  std::vector<PointF> points;
  points.reserve(static_cast<size_t>(steps) + 1);
  const double cx = r.x + r.width / 2, cy = r.y + r.height / 2;
  // Both ends are included, so a sweep of 90 degrees has 45 steps and 46 points. A negative sweep
  // runs the other way.
  for (int i = 0; i <= steps; ++i) {
    const double a = (start + sweep * i / steps) * kPi / 180.0;
    points.push_back({cx + r.width / 2 * std::cos(a), cy + r.height / 2 * std::sin(a)});
  }
  return stroke_open_path(pen, points);
}

// Fills the current path and uses it up. The caller must have checked `cr_` and set the path.
Status Canvas::fill_current(const Brush& brush) {
  cairo_t* cr = cr_.get();
  cairo_set_antialias(cr, smoothing_ == Smoothing::kNone ? CAIRO_ANTIALIAS_NONE
                                                         : CAIRO_ANTIALIAS_DEFAULT);
  cairo_pattern_t* pattern = nullptr;
  switch (brush.kind) {
    case BrushKind::kSolid:
      set_source(brush.color);
      break;
    case BrushKind::kLargeCheckerBoard: {
      pattern = checkerboard_pattern(brush.color, brush.background);
      // Pattern space = surface pixels: the squares stay put and upright
      // whatever the world transform.
      cairo_matrix_t m;
      // A pattern matrix maps user space to pattern space, and the current matrix maps user space
      // to the surface. With the world moved 10 to the right, user x = 0 reads the tile at 10,
      // which is column 2 of the repeating 8.
      cairo_get_matrix(cr, &m);
      cairo_pattern_set_matrix(pattern, &m);
      break;
    }
    case BrushKind::kEllipseGradient: {
      const RectF e = brush.ellipse;
      // An empty ellipse would make the scale below divide by zero.
      if (!(e.width > 0) || !(e.height > 0)) {
        cairo_new_path(cr);
        return kInvalidParameter;
      }
      // Gradients extend their last colour by default, so points beyond the ellipse get the rim
      // colour.
      pattern = cairo_pattern_create_radial(0, 0, 0, 0, 0, 1);
      add_color_stop(pattern, 0, brush.color);
      add_color_stop(pattern, 1, brush.background);
      cairo_matrix_t m;  // user space -> unit circle
      // The translation, though added second, applies to a point first. For x = 10 and width 20,
      // user x = 30 becomes (30 - 20) * 2 / 20 = 1, the rim.
      cairo_matrix_init_scale(&m, 2 / e.width, 2 / e.height);
      cairo_matrix_translate(&m, -(e.x + e.width / 2), -(e.y + e.height / 2));
      cairo_pattern_set_matrix(pattern, &m);
      break;
    }
  }
  if (pattern) {
    cairo_set_source(cr, pattern);
    // The context holds its own reference once the pattern is the source.
    cairo_pattern_destroy(pattern);
  }
  cairo_fill(cr);
  return status();
}

Status Canvas::fill_rectangle(const Brush& brush, RectF r) {
  if (!cr_) return kInvalidParameter;
  cairo_new_path(cr_.get());
  cairo_rectangle(cr_.get(), r.x, r.y, r.width, r.height);
  return fill_current(brush);
}

Status Canvas::fill_ellipse(const Brush& brush, RectF r) {
  if (!cr_ || !(r.width > 0) || !(r.height > 0)) return kInvalidParameter;
  cairo_new_path(cr_.get());
  ellipse_path(cr_.get(), r);
  return fill_current(brush);
}

Status Canvas::clear(uint32_t argb) {
  if (!cr_) return kInvalidParameter;
  cairo_t* cr = cr_.get();
  cairo_save(cr);
  // With the default operator a translucent colour would blend with the old pixels, and a
  // transparent one would change nothing.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  set_source(argb);
  cairo_paint(cr);
  cairo_restore(cr);
  return status();
}

Status Canvas::draw_image(cairo_surface_t* image, PixelRect from, RectF to) {
  if (!cr_ || !image) return kInvalidParameter;
  if (from.width <= 0 || from.height <= 0 || !(to.width > 0) || !(to.height > 0)) {
    return kInvalidParameter;
  }
  cairo_t* cr = cr_.get();
  cairo_save(cr);
  cairo_translate(cr, to.x, to.y);
  // After this, one unit is one image pixel. With `from` {5, 5, 10, 10} and `to` {100, 50, 20, 20}
  // the scale is 2, so image pixel corner (5, 5) lands on (100, 50) and (15, 15) on (120, 70).
  cairo_scale(cr, to.width / from.width, to.height / from.height);
  cairo_new_path(cr);
  cairo_rectangle(cr, 0, 0, from.width, from.height);
  cairo_clip(cr);
  cairo_set_source_surface(cr, image, -from.x, -from.y);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
  // Bilinear sampling at the image's border reaches beyond it; padding repeats the edge pixels
  // there, where transparent ones would make the edges fade.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_paint(cr);
  cairo_restore(cr);
  return status();
}

}  // namespace draw
