/*
 * Draws a fixed set of small pictures from vector paths and keeps them in a map under integer
 * keys. Each painter function builds paths in pixel coordinates and hands them to `stroke` or
 * `fill`; `paint` runs one painter on a fresh transparent surface and returns it. The table's
 * constructor does this once for each key, and lookups afterwards only read the map.
 */
#include "plugin/drawing/builtin_pictures.h"

#include <cmath>

#include "plugin/drawing/canvas.h"

namespace draw {

namespace {

constexpr double kPi = 3.14159265358979323846;

using Painter = void (*)(cairo_t*);

// Stroking uses up the current path, so a painter can start its next shape without clearing
// anything.
void stroke(cairo_t* cr, uint32_t argb, double width) {
  set_cairo_color(cr, argb);
  cairo_set_line_width(cr, width);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);
}

void fill(cairo_t* cr, uint32_t argb) {
  set_cairo_color(cr, argb);
  cairo_fill(cr);
}

void cross(cairo_t* cr) {
  cairo_move_to(cr, 4, 4);
  cairo_line_to(cr, 16, 16);
  cairo_move_to(cr, 16, 4);
  cairo_line_to(cr, 4, 16);
  stroke(cr, 0xFFE02020, 3);
}

void tick(cairo_t* cr) {
  cairo_move_to(cr, 3, 11);
  cairo_line_to(cr, 8, 16);
  cairo_line_to(cr, 17, 4);
  stroke(cr, 0xFF20A040, 3);
}

void scissors(cairo_t* cr) {
  cairo_arc(cr, 6, 15, 3, 0, 2 * kPi);
  // Without a new sub-path, Cairo would join the first circle to the start of the second with a
  // line.
  cairo_new_sub_path(cr);
  cairo_arc(cr, 14, 15, 3, 0, 2 * kPi);
  stroke(cr, 0xFF2060E0, 1.8);
  cairo_move_to(cr, 8, 13);
  cairo_line_to(cr, 15, 2);
  cairo_move_to(cr, 12, 13);
  cairo_line_to(cr, 5, 2);
  stroke(cr, 0xFF2060E0, 1.8);
}

void plus(cairo_t* cr) {
  cairo_move_to(cr, 10, 3);
  cairo_line_to(cr, 10, 17);
  cairo_move_to(cr, 3, 10);
  cairo_line_to(cr, 17, 10);
  stroke(cr, 0xFFF08020, 3.5);
}

void flag(cairo_t* cr) {
  cairo_move_to(cr, 4, 19);
  cairo_line_to(cr, 4, 2);
  stroke(cr, 0xFF603020, 2);
  cairo_move_to(cr, 5, 2);
  cairo_line_to(cr, 17, 6);
  cairo_line_to(cr, 5, 11);
  cairo_close_path(cr);
  fill(cr, 0xFFE02020);
}

// Ten corners, 36 degrees apart, alternate between radius 9 and 3.8. The first is at -90 degrees,
// which is the top because y points down: (10, 1.5). With no current point yet, the first line_to
// acts as a move_to.
void star(cairo_t* cr) {
  for (int i = 0; i < 10; ++i) {
    const double r = i % 2 ? 3.8 : 9;
    const double a = -kPi / 2 + i * kPi / 5;
    cairo_line_to(cr, 10 + r * std::cos(a), 10.5 + r * std::sin(a));
  }
  cairo_close_path(cr);
  fill(cr, 0xFFF0C010);
}

void pin(cairo_t* cr) {
  cairo_arc(cr, 10, 7, 5, 0, 2 * kPi);
  fill(cr, 0xFF2050D0);
  cairo_move_to(cr, 10, 11);
  cairo_line_to(cr, 10, 19);
  stroke(cr, 0xFF404040, 1.5);
}

void mesh_frame(cairo_t* cr, double skew) {
  const uint32_t grey = 0x80808080;
  const double s = kStampSide;
  cairo_rectangle(cr, 20, 20, s - 40, s - 40);
  stroke(cr, grey, 4);
  for (int i = 1; i < 6; ++i) {
    // The inner width is 166 - 40 = 126, so the five lines stand 21 apart, at 41, 62, 83, 104 and
    // 125. A skew of 18 moves the last one's lower end to 143, still inside the frame's edge at
    // 146.
    const double t = 20 + i * (s - 40) / 6;
    cairo_move_to(cr, t, 20);
    cairo_line_to(cr, t + skew, s - 20);
    cairo_move_to(cr, 20, t);
    cairo_line_to(cr, s - 20, t + skew / 3);
  }
  stroke(cr, grey, 1.5);
}

void mesh_front(cairo_t* cr) { mesh_frame(cr, 0); }
void mesh_side(cairo_t* cr) { mesh_frame(cr, 18); }

void pass_stamp(cairo_t* cr) {
  const double c = kStampSide / 2.0;
  cairo_arc(cr, c, c, c - 6, 0, 2 * kPi);
  stroke(cr, 0xFFD02020, 7);
  cairo_arc(cr, c, c, c - 20, 0, 2 * kPi);
  stroke(cr, 0xFFD02020, 2);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 40);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, "PASS", &ext);
  // Subtracting the bearings centres the inked box of the word, not its origin on the baseline.
  cairo_move_to(cr, c - ext.width / 2 - ext.x_bearing, c - ext.height / 2 - ext.y_bearing);
  cairo_show_text(cr, "PASS");
  fill(cr, 0xFFD02020);
}

ArgbSurface paint(int side, Painter painter) {
  ArgbSurface s(side, side);
  if (!s.valid()) return s;
  cairo_t* cr = cairo_create(s.cairo());
  painter(cr);
  cairo_destroy(cr);
  cairo_surface_flush(s.cairo());
  return s;
}

}  // namespace

PictureTable::PictureTable() {
  // The position in the array is the key, so reordering the entries changes what `find` returns.
  const Painter icons[] = {cross, tick, scissors, plus, flag, star, pin};
  for (int key = 0; key < 7; ++key) {
    ArgbSurface icon = paint(kIconSide, icons[key]);
    if (icon.valid()) pictures_.emplace(key, std::move(icon));
  }
  const Painter stamps[] = {mesh_front, mesh_side, pass_stamp};
  for (int i = 0; i < 3; ++i) pictures_.emplace(7 + i, paint(kStampSide, stamps[i]));
}

// The picture stays owned by the table and must not be destroyed by the caller; `*picture` is left
// untouched when the key is unknown.
bool PictureTable::find(int flag_type, cairo_surface_t** picture) const {
  const auto it = pictures_.find(flag_type);
  if (it == pictures_.end()) return false;
  *picture = it->second.valid() ? it->second.cairo() : nullptr;
  return true;
}

}  // namespace draw
