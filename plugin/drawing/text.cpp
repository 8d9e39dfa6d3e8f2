/*
 * Measures and draws UTF-8 text with Pango on a cairo canvas. Both entry points build their layout
 * in the same helper, so font, style and fallback agree between them. Measuring leaves the width
 * open and breaks lines only where the text does, while drawing wraps at the box and clips to it.
 */
#include "plugin/drawing/text.h"

#include <pango/pangocairo.h>

#include <memory>

namespace draw {

namespace {

// Appended after the requested family, so characters it lacks, or a family that is not installed,
// can be taken from these in order.
constexpr const char* kStandIns = "Noto Sans CJK SC,Droid Sans Fallback,DejaVu Sans";

struct LayoutDeleter {
  void operator()(PangoLayout* l) const { g_object_unref(l); }
};
using Layout = std::unique_ptr<PangoLayout, LayoutDeleter>;

Layout make_layout(cairo_t* cr, const Font& font, const std::string& utf8) {
  // Written as a negated comparison so that a NaN size is refused too.
  if (!cr || !(font.size > 0)) return nullptr;
  Layout layout(pango_cairo_create_layout(cr));
  if (!layout) return nullptr;
  PangoFontDescription* desc = pango_font_description_new();
  const std::string families = font.family.empty() ? kStandIns : font.family + "," + kStandIns;
  pango_font_description_set_family(desc, families.c_str());
  // An absolute size is in device units, not points, so screen resolution does not change it: 20
  // becomes 20 * 1024 Pango units.
  pango_font_description_set_absolute_size(desc, font.size * PANGO_SCALE);
  if (font.style == FontStyle::kBold) pango_font_description_set_weight(desc, PANGO_WEIGHT_BOLD);
  if (font.style == FontStyle::kItalic) pango_font_description_set_style(desc, PANGO_STYLE_ITALIC);
  pango_layout_set_font_description(layout.get(), desc);
  // The layout keeps its own copy of the description, so this one must be freed here.
  pango_font_description_free(desc);
  if (font.style == FontStyle::kUnderline) {
    PangoAttrList* attrs = pango_attr_list_new();
    // The list takes over the attribute, whose default range covers the whole text.
    pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    pango_layout_set_attributes(layout.get(), attrs);
    pango_attr_list_unref(attrs);
  }
  // The length is in bytes, and the text is taken literally, not as markup.
  pango_layout_set_text(layout.get(), utf8.data(), static_cast<int>(utf8.size()));
  return layout;
}

}  // namespace

bool measure_text(const Canvas& canvas, const Font& font, const std::string& utf8, double* width,
                  double* height) {
  Layout layout = make_layout(canvas.cairo(), font, utf8);
  if (!layout) return false;
  PangoRectangle logical;
  // The logical extents include line spacing and blanks, which the ink extents would miss. On
  // failure above, the outputs stay untouched.
  pango_layout_get_extents(layout.get(), nullptr, &logical);
  *width = static_cast<double>(logical.width) / PANGO_SCALE;
  *height = static_cast<double>(logical.height) / PANGO_SCALE;
  return true;
}

Status draw_text(Canvas& canvas, const Font& font, const std::string& utf8, uint32_t argb,
                 RectF box) {
  cairo_t* cr = canvas.cairo();
  if (!cr || !(box.width > 0) || !(box.height > 0)) return kInvalidParameter;
  Layout layout = make_layout(cr, font, utf8);
  if (!layout) return kInvalidParameter;
  pango_layout_set_width(layout.get(), static_cast<int>(box.width * PANGO_SCALE));
  // Breaks between words, or inside a word that is wider than the box.
  pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  pango_layout_set_alignment(layout.get(), PANGO_ALIGN_LEFT);
  cairo_save(cr);
  // cairo_save does not cover the path, so a leftover one would be added to the clip rectangle.
  cairo_new_path(cr);
  cairo_rectangle(cr, box.x, box.y, box.width, box.height);
  cairo_clip(cr);
  // Clipping clears the current point, so the move must follow it; the layout's top left corner
  // goes here.
  cairo_move_to(cr, box.x, box.y);
  set_cairo_color(cr, argb);
  pango_cairo_show_layout(cr, layout.get());
  cairo_restore(cr);
  // Cairo errors stick to the context, so one check covers all the calls above.
  return cairo_status(cr) == CAIRO_STATUS_SUCCESS ? kOk : kGenericError;
}

}  // namespace draw
