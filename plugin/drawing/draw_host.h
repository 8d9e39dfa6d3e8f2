// What the drawing engine needs of the annotation render that owns it: the
// render's sources with their two layers, its drawing mutex, how window
// points map to sources, and the whiteboard's role, board and background.
// Implemented by each render (the virtual-layer render and the whiteboard
// render); a small fake serves the tests.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <mutex>

#include "avcore/include/draw_records.h"
#include "plugin/drawing/argb_surface.h"
#include "plugin/drawing/canvas.h"

namespace draw {

enum class RenderKind { kVirtualLayer, kWhiteBoard };

// The whiteboard render's roles.
enum class BoardRole { kProc = 1, kBoard = 2 };

// Flush flags of a layer.
constexpr uint8_t kFlushNone = 0;       // nothing to upload
constexpr uint8_t kFlushRequested = 1;  // changed; the render thread uploads it
constexpr uint8_t kFlushUploaded = 255;

// A rectangle of a layer (its pixels) that every drawing of a shape is
// held to while it is kept: the annotation engine repaints an area by
// erasing it with a kept clip, painting every shape that reaches into it
// and releasing the clip, so that a shape reaching out of the area leaves
// the pixels outside as they were (SetRectanglesClipRegion,
// CMD_KEEP_CLIP_REGION and CMD_RELEASE_CLIP_REGION). While it is kept the drawings go, unclipped, to a scratch
// surface of the layer's size (taking memory only where it is drawn on)
// that holds the layer's pixels of the rectangle, and the release copies
// the rectangle back: each pixel inside is then rasterised exactly as a
// drawing on the layer itself would rasterise it (a clipped drawing, or
// one on a smaller surface, comes out a few levels different along
// anti-aliased edges). Keeping another rectangle releases the first; a
// whole clear of the layer drops it; a plain erase meanwhile erases the
// scratch surface as well as the layer, so the release keeps it erased.
struct KeptClip {
  bool set = false;
  PixelRect rect{};
  ArgbSurface scratch;
};

// A plain copy of the premultiplied pixels of `r` between two ARGB
// surfaces, `r` first held within both: only the rectangle's rows are
// touched.
void copy_pixel_rows(cairo_surface_t* from, cairo_surface_t* to, PixelRect r);

// Keeps `rect`, first held within `layer`, as `kept` on it: a scratch
// surface of the layer's size (taking memory only where it is used) is
// made and given the layer's pixels of the rectangle. `kept` must keep
// nothing on entry (`set` false); `layer` is a premultiplied ARGB image
// surface, not null. False when the scratch surface cannot be had: `kept`
// then still keeps nothing and its rectangle is as it was.
bool make_kept_clip(cairo_surface_t* layer, PixelRect rect, KeptClip* kept);

// A layer replaced by a surface of another size (a source resized) while
// a repaint holds its clip: `old`'s repaint so far is copied onto `layer`
// (where `with_repaint`, that is where the old layer's pixels are carried
// over too), as a release before the resize would have left it, and the
// same rectangle, held within `layer`, is kept as `now` on it, so the rest
// of the repaint stays held to it. False when `old` kept nothing or the
// scratch surface cannot be had (`now` then keeps nothing, and the rest is
// drawn on the layer itself).
bool carry_kept_clip(const KeptClip& old, bool with_repaint, cairo_surface_t* layer, KeptClip* now);

// One layer of one source, found under the host's drawing mutex and valid
// only while that mutex is held.
struct LayerTarget {
  int source_id = 0;
  cairo_surface_t* surface = nullptr;  // premultiplied ARGB, the source's size
  uint8_t* flush_flag = nullptr;
  // The smoothing mode the layer's last drawing left; operations that do
  // not set their own keep it. May be null (anti-aliasing then).
  Smoothing* smoothing = nullptr;
  // The layer's kept clip; null where the host keeps none (a request to
  // keep one is then refused).
  KeptClip* kept_clip = nullptr;
  // The layer's effective size (its clip rectangle's size, else the
  // source's), for clamping an erase rectangle.
  int width = 0;
  int height = 0;
};

class DrawHost {
 public:
  virtual RenderKind kind() const = 0;
  // The render mutex (virtual-layer render) or layer mutex (whiteboard).
  // Not recursive.
  virtual std::mutex& drawing_mutex() = 0;
  // With drawing_mutex() held: the layer `layer_pos` (0 or 1) of source
  // `source_id`. Virtual-layer render: the first entry in list order with
  // that id and that layer. Whiteboard: the entry of the id's low 16 bits
  // (0 finds nothing).
  virtual bool find_layer(int source_id, int layer_pos, LayerTarget* out) = 0;
  // With drawing_mutex() held: the layer of the first entry of the source
  // list (the lowest order).
  virtual bool first_layer(int layer_pos, LayerTarget* out) = 0;
  // The id of the first entry of the source list, or -1 for an empty list;
  // takes drawing_mutex() itself.
  virtual int first_source_id() = 0;
  // Virtual-layer render, called without drawing_mutex() (they take it):
  // the source under a window point (negative: none), and that point in the
  // source's pixels (false: outside the source).
  virtual int calc_source_id(GEO_Point window_point) = 0;
  virtual bool trans_coord(int source_id, GEO_Point window_point, GEO_Point* source_point) = 0;
  // The width of the render window's client area; 0 without one.
  virtual int window_width() = 0;
  // Virtual-layer render: source pixels per window pixel.
  virtual float i420_stretch() = 0;
  // The render window, for log lines.
  virtual const void* window() = 0;
  // Whiteboard render.
  virtual BoardRole role() = 0;
  virtual int board_width() = 0;
  virtual int board_height() = 0;
  virtual uint32_t clear_color() = 0;  // straight ARGB
  // The background picture of command 10 (premultiplied, null when none)
  // and its crop rectangle, kept between clears; with drawing_mutex() held.
  virtual cairo_surface_t* background() = 0;
  virtual GEO_Rect* background_crop() = 0;

 protected:
  ~DrawHost() = default;
};

}  // namespace draw
