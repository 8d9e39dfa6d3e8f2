// The arithmetic of the virtual-layer render's composed picture: the
// effective size of a source, its fit into a destination rectangle
// (CalcuSourceRect), the choice of the single large source, the size change
// of a source's layers, where each source is drawn in the window by render
// mode, and whether a window is drawn. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <vector>

#include "avcore/include/draw_records.h"
#include "avcore/include/zr_media_render.h"

namespace layerpaint {

constexpr int kFmtI420 = 0;
constexpr int kFmtRgba = 5;
constexpr int kMaxSourceWidth = 6400;
constexpr int kMaxSourceHeight = 4800;
// The layers of all sources of a render are bounded by draw::kMaxLayerBytes
// (plugin/drawing/layer_budget.h): a layout asking for more has its further
// sources skipped, after the sources it no longer names gave way.

// The clip's size when any clip value is non-zero, else the source's size.
void effective_size(const VirtualLayerInfo& item, int* width, int* height);

// Truncates to an integer and clears the lowest bit when above 1; else 0.
int even_down(float value);

struct Fit {
  float stretch = 0;  // source pixels per destination pixel
  GEO_Rect rect{};    // the shown picture, centred in the destination
};

// The fit of `item` into a `dst_w` x `dst_h` destination at (x, y): RGBA
// items take the larger of the two scales; the I420 item (canvas) the larger
// in mode (0, 0), the smaller in (-2, -2) and 0 in any other mode. A zero
// destination side gives a zero stretch and an empty rectangle at its centre.
Fit fit_item(const VirtualLayerInfo& item, int x, int y, int dst_w, int dst_h, int aspx, int aspy);

// Whether an item passes the checks of a layout: id not negative, sizes in
// range, format I420 or RGBA.
bool item_valid(const VirtualLayerInfo& item);

// The id of the one item among items[1..count-1] with a non-zero
// destination, or -1 when none or several have one.
int large_source_id(const VirtualLayerInfo* items, int count);

// The item a source's layers take when its size changes from `old_item` to
// `new_item`: never smaller than before; a smaller source shows its clip
// (right and bottom the new size), the old clip's left and top kept.
VirtualLayerInfo adapted_item(const VirtualLayerInfo& old_item, const VirtualLayerInfo& new_item);

// A GL rectangle: lower-left corner and size, window pixels.
struct GlRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const GlRect&) const = default;
};
struct EntryView {
  GlRect viewport;
  GlRect scissor;
};

// Where an entry is drawn in a `w` x `h` window over a `cw` x `ch` canvas,
// by render mode: (-2, -2) fill, (-1, -1) stretch, both >= 1 a box of that
// ratio, otherwise fit. The canvas (I420 entry) in fit mode fills the whole
// window when the aspect is the same; an RGBA source keeps the wider
// window's formula then.
EntryView entry_view(bool canvas, const VirtualLayerInfo& item, int w, int h, int cw, int ch,
                     int aspx, int aspy);

// The window pixels (GL coordinates, origin bottom left) whose fragments can
// read any texel of the `x`, `y`, `width` x `height` part of a
// `texture_width` x `texture_height` texture drawn over `viewport` (its row
// 0 at the top) with linear filtering, kept within `scissor`. Generous by a
// texel and a pixel on each side; empty (width 0) when the part is empty or
// lies outside the scissor. Outside it, a layer texture that is transparent
// beyond that part changes nothing where it is blended.
GlRect texels_in_window(const GlRect& viewport, const GlRect& scissor, int texture_width, int texture_height,
                        int x, int y, int width, int height);

// The pixels of `rects` as rectangles that do not overlap (a layer blended
// twice over a pixel would lay its ink there twice), empty ones left out.
// When that takes more than `most` rectangles, the one rectangle that
// bounds them all (its pixels without ink are blended with nothing).
std::vector<GlRect> disjoint_cover(const std::vector<GlRect>& rects, size_t most);

// Whether the render thread draws into a window of that state: a non-empty
// client area, the window viewable, and a parent (when it has one) with a
// non-empty client area.
struct WindowView {
  int width = 0, height = 0;
  bool visible = false;
  bool has_parent = false;
  int parent_width = 0, parent_height = 0;
};
bool window_drawable(const WindowView& w);

// What one live pass of the render thread does. With new data (a flush type
// other than 0) it draws. Without, it idles unless a repaint is forced: the
// first two forced passes draw, the third composes without drawing and ends
// the forced repaint (clears `*force_repaint`, restarts `*forced_passes`).
enum class PassKind { kIdle, kDraw, kComposeOnly };
PassKind pass_kind(int flush_type, bool* force_repaint, int* forced_passes);

}  // namespace layerpaint
