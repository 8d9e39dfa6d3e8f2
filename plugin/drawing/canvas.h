// The 2-D drawing vocabulary of the annotation renders, on one Cairo surface
// of premultiplied ARGB pixels (see argb_surface.h for the alpha policy).
//
// It follows the conventions the annotation records were made for: integer
// pixel coordinates whose y axis points down, a world transform built by
// prepending a translation and a rotation (positive angles turn clockwise on
// the screen), pens whose width is in world units, outlines that can lie
// inside their shape (inset alignment), arrow end caps measured in pen
// widths, a dash-dot style, and brushes that fill solid, with a hatch or
// with a gradient from a centre to the rim of an ellipse.
//
// Every drawing call returns a Status: kOk, or a positive code of the
// failure, so callers can pass it on as the draw result. Not thread-safe: a
// canvas is used by the thread that made it, for one drawing call.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <vector>

#include "plugin/drawing/argb_surface.h"
#include "plugin/drawing/picture_compose.h"

namespace draw {

// Drawing results, numbered as the renders report them: 0, or a positive
// code of the failure.
enum Status : int { kOk = 0, kInvalidParameter = 2, kOutOfMemory = 3, kGenericError = 1 };

struct PointF {
  double x = 0;
  double y = 0;
};

struct RectF {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

enum class LineCap { kFlat, kRound, kArrow };
enum class LineJoin { kMiter, kRound };
enum class DashStyle { kSolid, kDashDot };
enum class PenAlignment { kCenter, kInset };
enum class Smoothing { kNone, kAntiAlias };

// A filled arrow head at the end of a line: `height` along the line and
// `width` across it, both in pen widths; the tip lies on the end point.
struct ArrowCap {
  double width = 3;
  double height = 3;
};

struct Pen {
  uint32_t color = 0xFF000000;  // straight ARGB
  double width = 1;
  LineCap start_cap = LineCap::kFlat;
  LineCap end_cap = LineCap::kFlat;
  ArrowCap arrow;  // used by a kArrow cap
  LineJoin join = LineJoin::kMiter;
  DashStyle dash = DashStyle::kSolid;
  PenAlignment alignment = PenAlignment::kCenter;
};

enum class BrushKind { kSolid, kLargeCheckerBoard, kEllipseGradient };

struct Brush {
  BrushKind kind = BrushKind::kSolid;
  uint32_t color = 0xFF000000;       // solid colour; the hatch's foreground; the gradient's centre
  uint32_t background = 0xFF000000;  // the hatch's background; the gradient's rim colour
  RectF ellipse;                     // the gradient's ellipse

  static Brush solid(uint32_t argb) { return {BrushKind::kSolid, argb, 0, {}}; }
  // Squares of kCheckerSquare pixels, aligned to the surface, not turned.
  static Brush checkerboard(uint32_t fore, uint32_t back) {
    return {BrushKind::kLargeCheckerBoard, fore, back, {}};
  }
  static Brush ellipse_gradient(RectF ellipse, uint32_t centre, uint32_t rim) {
    return {BrushKind::kEllipseGradient, centre, rim, ellipse};
  }
};

// The side of one square of the checkerboard hatch, in pixels.
constexpr int kCheckerSquare = 4;

class Canvas {
 public:
  // Draws on `target` (premultiplied ARGB), which must outlive the canvas.
  explicit Canvas(cairo_surface_t* target);
  bool valid() const { return cr_ != nullptr; }

  // The world transform: prepends a translation or a rotation (degrees,
  // clockwise on the screen), or goes back to the identity.
  Status translate(double x, double y);
  Status rotate(double degrees);
  Status reset_transform();
  // A world point in surface pixels under the current transform.
  PointF to_surface(PointF world) const;

  void set_smoothing(Smoothing smoothing) { smoothing_ = smoothing; }
  Smoothing smoothing() const { return smoothing_; }

  // Clipping to a rectangle in surface pixels (replacing any clip), and back.
  Status set_clip(RectF rect);
  Status reset_clip();

  Status draw_line(const Pen& pen, PointF from, PointF to);
  Status draw_polyline(const Pen& pen, const std::vector<PointF>& points);
  Status draw_rectangle(const Pen& pen, RectF rect);
  Status draw_ellipse(const Pen& pen, RectF rect);
  Status draw_polygon(const Pen& pen, const std::vector<PointF>& points);
  // An arc of the ellipse in `rect`, from `start` degrees sweeping `sweep`
  // degrees clockwise (0 degrees points right, 90 down).
  Status draw_arc(const Pen& pen, RectF rect, double start, double sweep);

  Status fill_rectangle(const Brush& brush, RectF rect);
  Status fill_ellipse(const Brush& brush, RectF rect);
  // Every pixel of the clip (the whole surface without one) becomes `argb`
  // (straight), replacing what was there.
  Status clear(uint32_t argb);

  // The `from` part of `image` (premultiplied) drawn scaled into `to`
  // (world units), blended over.
  Status draw_image(cairo_surface_t* image, PixelRect from, RectF to);

  cairo_t* cairo() const { return cr_.get(); }

 private:
  Status status() const;
  void apply_pen(const Pen& pen);
  void set_source(uint32_t argb);
  Status stroke_open_path(const Pen& pen, const std::vector<PointF>& points);
  Status stroke_closed(const Pen& pen);
  Status fill_current(const Brush& brush);

  CairoContext cr_;
  Smoothing smoothing_ = Smoothing::kAntiAlias;
};

// Straight ARGB as Cairo's four doubles.
void set_cairo_color(cairo_t* cr, uint32_t argb);

}  // namespace draw
