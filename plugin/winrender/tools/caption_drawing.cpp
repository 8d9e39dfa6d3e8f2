/*
 * Lays the text out with Pango on a font map built for this call, draws it with Cairo into an
 * 8-bit alpha surface and copies the rows into a packed mask. Each step that fails sets the
 * message and returns before the caller's caption is written. The checks for missing glyphs and
 * for ink come before the surface is made, so its size is positive.
 */
#include "plugin/winrender/tools/caption_drawing.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <memory>

namespace winrender::tools {

namespace {

// One deleter for all the C handles: the pointer's type picks the overload that releases it.
struct Release {
  void operator()(FcConfig* p) const { FcConfigDestroy(p); }
  void operator()(PangoFontMap* p) const { g_object_unref(p); }
  void operator()(PangoContext* p) const { g_object_unref(p); }
  void operator()(PangoLayout* p) const { g_object_unref(p); }
  void operator()(PangoFontDescription* p) const { pango_font_description_free(p); }
  void operator()(cairo_font_options_t* p) const { cairo_font_options_destroy(p); }
  void operator()(cairo_surface_t* p) const { cairo_surface_destroy(p); }
  void operator()(cairo_t* p) const { cairo_destroy(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Release>;

// A font map that sees only `font_files`.
Owned<PangoFontMap> private_font_map(const std::vector<std::string>& font_files,
                                     std::string* error) {
  // A configuration made this way starts without fonts, unlike the system's current one, so only
  // the files added below can be found. An empty list is no error here; the missing glyphs show up
  // later.
  Owned<FcConfig> config(FcConfigCreate());
  if (!config) {
    *error = "cannot create a font configuration";
    return nullptr;
  }
  for (const std::string& file : font_files) {
    if (!FcConfigAppFontAddFile(config.get(), reinterpret_cast<const FcChar8*>(file.c_str()))) {
      *error = "cannot load the font file " + file;
      return nullptr;
    }
  }
  // The FreeType kind is asked for by name because the platform's default map may not be based on
  // fontconfig, and the cast below needs one that is.
  Owned<PangoFontMap> map(pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT));
  if (!map || !PANGO_IS_FC_FONT_MAP(map.get())) {
    *error = "Pango has no fontconfig font map";
    return nullptr;
  }
  // The font map takes its own reference.
  pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map.get()), config.get());
  return map;
}

}  // namespace

bool draw_caption(const std::string& text, const std::vector<std::string>& font_files,
                  const std::string& families, double pixel_size, DrawnCaption* caption,
                  std::string* error) {
  if (text.empty()) {
    *error = "no text to draw";
    return false;
  }
  Owned<PangoFontMap> map = private_font_map(font_files, error);
  if (!map) return false;
  Owned<PangoContext> context(pango_font_map_create_context(map.get()));
  // Grey-scale antialiasing without hinting: the same mask on every machine
  // with the same fonts, whatever the desktop's settings.
  Owned<cairo_font_options_t> options(cairo_font_options_create());
  cairo_font_options_set_antialias(options.get(), CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(context.get(), options.get());

  Owned<PangoLayout> layout(pango_layout_new(context.get()));
  Owned<PangoFontDescription> font(pango_font_description_from_string(families.c_str()));
  // Pango counts in 1/1024 of a unit, so 44 pixels become 45056. The absolute size keeps the
  // screen's resolution out of the result.
  pango_font_description_set_absolute_size(font.get(), pixel_size * PANGO_SCALE);
  pango_layout_set_font_description(layout.get(), font.get());
  // The length is in bytes of UTF-8, not in characters.
  pango_layout_set_text(layout.get(), text.c_str(), int(text.size()));

  int unknown = pango_layout_get_unknown_glyphs_count(layout.get());
  if (unknown != 0) {
    *error = std::to_string(unknown) + " characters of \"" + text +
             "\" have no glyph in the given fonts";
    return false;
  }

  // Ink can reach outside the logical box, so the mask takes the union of both. With ink from -2
  // to 50 and a logical box from 0 to 48, left is -2 and the width 52.
  PangoRectangle ink, logical;
  pango_layout_get_pixel_extents(layout.get(), &ink, &logical);
  int left = std::min(ink.x, logical.x), top = std::min(ink.y, logical.y);
  int right = std::max(ink.x + ink.width, logical.x + logical.width);
  int bottom = std::max(ink.y + ink.height, logical.y + logical.height);
  int width = right - left, height = bottom - top;
  // Text of spaces alone has a logical box but no ink, and ends here.
  if (ink.width <= 0 || ink.height <= 0) {
    *error = "\"" + text + "\" leaves no ink";
    return false;
  }

  Owned<cairo_surface_t> surface(cairo_image_surface_create(CAIRO_FORMAT_A8, width, height));
  Owned<cairo_t> cr(cairo_create(surface.get()));
  // Cairo reports failure through a status rather than a null pointer, and a context made on a
  // failed surface carries that surface's error, so one check covers both.
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
    *error = std::string("cannot draw: ") + cairo_status_to_string(cairo_status(cr.get()));
    return false;
  }
  // Moves the union's top-left corner to (0, 0): a left of -2 starts the layout at x = 2, which
  // keeps the overhang inside the surface.
  cairo_move_to(cr.get(), -left, -top);
  pango_cairo_show_layout(cr.get(), layout.get());
  // Drawing must be flushed before the surface's memory is read directly.
  cairo_surface_flush(surface.get());

  // Filled apart and moved out at the end, so `*caption` changes only on success.
  DrawnCaption drawn;
  drawn.width = width;
  drawn.height = height;
  drawn.coverage.resize(size_t(width) * height);
  const unsigned char* rows = cairo_image_surface_get_data(surface.get());
  // Cairo may pad its rows, for example to 8 bytes for a width of 5, so they are copied one at a
  // time into the unpadded mask.
  int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < height; ++y)
    std::copy_n(rows + size_t(y) * stride, width, drawn.coverage.data() + size_t(y) * width);
  *caption = std::move(drawn);
  return true;
}

}  // namespace winrender::tools
