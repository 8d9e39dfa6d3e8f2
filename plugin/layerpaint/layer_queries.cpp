// The annotation queries of the virtual-layer render: which source a window
// point or rectangle lies on, where a window point lies in a source, hit
// tests on a source's layer, and the source-geometry command that composes
// a source's layers into the canvas.
#include "avcore/tracelog/trace_log.h"
#include "plugin/drawing/hit_test.h"
#include "plugin/layerpaint/layer_compose.h"
#include "plugin/layerpaint/layer_render.h"

namespace layerpaint {

namespace {

// Resolves window points to sources and source pixels, and answers hit tests from the geometry in
// the command, without reading the layers' pixels. Where a hit test or bound check has a transFlag
// of 0, the source is first found from window points through calc_source_id. That call and
// TransCoord lock render_mutex_ themselves, so the handlers make them before taking the lock for
// their own lookup. SyncSourceGeo is the one that changes state: it composes sources into the
// canvas and raises the flush flags that ask for an upload.
bool inside_inclusive(const GEO_Rect& r, GEO_Point p) {
  return p.x >= r.left && p.x <= r.right && p.y >= r.top && p.y <= r.bottom;
}
// Leaves the edges out: for a window from 0 to 100, x = 100 is inside by the inclusive test but
// not by this one. An empty rectangle holds no point here, while the inclusive test accepts its
// corner.
bool inside_strictly(const GEO_Rect& r, GEO_Point p) {
  return p.x > r.left && p.x < r.right && p.y > r.top && p.y < r.bottom;
}
// Must pass before a layer position from a command is used as an index into an entry's layers.
bool layer_ok(int layer_pos) { return layer_pos == LAYER_DOWN || layer_pos == LAYER_UP; }

}  // namespace

// A negative mode searches the sources above the canvas; otherwise mode is the id of the one
// source that may match. Returns the id, or -1 when nothing matches.
int ZRVirtualLayerRender::CalcuSourceID(GEO_Point p, int mode) {
  std::lock_guard lock(render_mutex_);
  if (mode < 0) {
    // Entries are sorted by ascending order, so walking backwards meets the topmost first; where
    // windows overlap or share an edge, the higher one wins.
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      const SourceEntry& e = **it;
      // The canvas ends the search: it is not reported itself, nor is a source ordered below it,
      // so a point on bare canvas gives -1.
      if (e.info.fmt == kFmtI420) break;
      if (inside_inclusive(e.window, p)) return e.info.sourceid;
    }
    LogWarrning("ZRVirtualLayerRender::CalcuSourceID failed, Normal Module Pt(X%d Y%d).", p.x, p.y);
    return -1;
  }
  for (auto& e : entries_) {
    if (e->info.sourceid == mode && inside_strictly(e->window, p)) return mode;
  }
  LogWarrning("ZRVirtualLayerRender::CalcuSourceID failed, Max Module Pt(X%d Y%d).", p.x, p.y);
  return -1;
}

// Returns 0 with the source pixel in out. For an id of 0 or less, or one without an entry, out
// stays as it was; for a point outside the source it becomes (-1, -1).
int ZRVirtualLayerRender::TransCoord(int id, GEO_Point p, GEO_Point* out) {
  if (id <= 0) {
    LogError("ZRVirtualLayerRender::TransCoord input sourceid:%d is invalid.", id);
    return -1;
  }
  std::lock_guard lock(render_mutex_);
  SourceEntry* e = find_entry(id);
  if (e == nullptr) return -1;
  // Both tests are needed, as an entry's rectangle can reach past the window's edges.
  if (inside_inclusive(e->window, p) && p.x >= 0 && p.x <= window_width_ && p.y >= 0 &&
      p.y <= window_height_) {
    // Window pixels to canvas pixels, then canvas pixels to source pixels;
    // the canvas itself has only the first step.
    const float canvas = i420_stretch_;
    // With a canvas stretch of 2 and an entry stretch of 1.5 the factor is 3: for a window left
    // edge of 60, a point at x = 110 gives (110 - 60) * 3 = 150 in the source. The fraction is cut
    // off.
    const float s = e->info.fmt == kFmtI420 ? canvas : canvas * e->stretch;
    out->x = static_cast<int32_t>(static_cast<float>(p.x - e->window.left) * s);
    out->y = static_cast<int32_t>(static_cast<float>(p.y - e->window.top) * s);
    return 0;
  }
  LogWarrning("ZRVirtualLayerRender::TransCoord OrgPt.x is out this sourceRect.OrgPt.x %d, "
              "SourceRect.left %d, SourceRect.right %d, OrgPt.y %d, SourceRect.top %d, SourceRect.bottom %d",
              p.x, e->window.left, e->window.right, p.y, e->window.top, e->window.bottom);
  *out = GEO_Point{-1, -1};
  return -1;
}

int ZRVirtualLayerRender::CoordTranslate(DrawCommandParam& c) {
  DrawCoordTranslateCmd& q = c.coordTranslate;
  if (q.head.sourceId <= 0) {
    LogError("ZRVirtualLayerRender::CoordTranslate failed, sourceid <= 0. (%d)", q.head.sourceId);
    return -1;
  }
  // A local result, because TransCoord may write (-1, -1) on failure and the command's transPoint
  // has to survive that.
  GEO_Point out{};
  if (TransCoord(q.head.sourceId, q.point, &out) != 0) {
    LogWarrning("ZRVirtualLayerRender::CoordTranslate SourceId(%d) Pt(X%d, Y%d)", q.head.sourceId,
                q.point.x, q.point.y);
    return -1;  // transPoint stays as it was
  }
  q.transPoint = out;
  LogMessage("ZRVirtualLayerRender::CoordTranslate SourceId(%d) Pt(X%d Y%d) TransPt(X%d Y%d)",
             q.head.sourceId, q.point.x, q.point.y, out.x, out.y);
  return 0;
}

// Returns 1 if the two rectangles overlap, 0 if not, and -1 if the source or layer cannot be
// resolved.
int ZRVirtualLayerRender::CollisionDetect(DrawCommandParam& c) {
  DrawCollisionCmd& q = c.collision;
  int source = q.head.sourceId;
  if (q.transFlag == 0) {
    const int a = calc_source_id(q.rectA.TopLeft());
    // The bottom right corner decides the source, and the second corner is looked up only if the
    // first was found. With corners on sources 5 and 7 the source is 7, and the top left must then
    // also lie in 7's window to pass the TransCoord test below.
    source = a < 0 ? a : calc_source_id(q.rectA.BottomRight());
    if (a < 0 || source < 0) {
      LogError("ZRVirtualLayerRender::CollisionDetect CalcuSourceID failed.");
      return -1;
    }
    GEO_Point t{};
    // Used as a position test only: the converted points are dropped, and the overlap is computed
    // on the rectangles as the command gives them.
    if (TransCoord(source, q.rectA.TopLeft(), &t) != 0 || TransCoord(source, q.rectA.BottomRight(), &t) != 0) {
      LogError("ZRVirtualLayerRender::CollisionDetect position is Out Source (%d) Rect.", source);
      return -1;
    }
  }
  if (!layer_ok(q.head.layerPos)) return -1;
  const bool overlap = draw::rects_overlap(q.rectA, q.rectB);
  std::lock_guard lock(render_mutex_);
  SourceEntry* e = find_entry(source);
  // Checked before the overlap is reported, so a missing source or layer gives -1 even for
  // rectangles that do overlap.
  if (e == nullptr || !e->layers[q.head.layerPos].valid()) {
    LogError("ZRVirtualLayerRender::CollisionDetect not find this SourceId. SourceID: %d. LayerPos %d",
             source, q.head.layerPos);
    return -1;
  }
  if (!overlap) {
    LogMessage("ZRVirtualLayerRender::CollisionDetect Is Empty. SourceID: %d.", source);
    return 0;
  }
  LogMessage("ZRVirtualLayerRender::CollisionDetect Is NotEmpty. SourceID: %d.", source);
  return 1;
}

int ZRVirtualLayerRender::CheckSelectObject(DrawCommandParam& c) {
  DrawCheckSelectCmd& q = c.checkSelect;
  int source = q.head.sourceId;
  if (q.transFlag == 0) {
    source = calc_source_id(q.point);
    if (source < 0) {
      LogError("ZRVirtualLayerRender::CheckSelectObject CalcuSourceID failed. Pt(X%d Y%d)", q.point.x, q.point.y);
      return -1;
    }
    // Writes the source pixel into the command itself, ahead of shape_query, which is handed that
    // command.
    if (TransCoord(source, q.point, &q.transPoint) != 0) {
      LogError("ZRVirtualLayerRender::CheckSelectObject TransCoord failed. SourceId(%d)", source);
      return -1;
    }
  }
  const draw::ShapeQuery shape = draw::shape_query(q);
  // Accepts graph types 0 to 3, and checks the layer position before it indexes the layers below.
  if (q.graphType < 0 || q.graphType > 3 || !layer_ok(q.head.layerPos)) {
    LogError("ZRVirtualLayerRender::CheckSelectObject failed, GraphType(%d) LayerPos(%d)", q.graphType,
             q.head.layerPos);
    return -1;
  }
  const draw::PixelRect hit = draw::hit_rect(q.point, q.penWidth);
  std::lock_guard lock(render_mutex_);
  SourceEntry* e = find_entry(source);
  if (e == nullptr || !e->layers[q.head.layerPos].valid()) return -1;
  return draw::shape_hit(shape, hit);
}

// With transFlag set it only confirms that the named source exists, giving its id or 0. Otherwise
// it gives the source that both corners of rectA lie on: corners on 3 and 3 return 3, corners on 3
// and 4 return -1.
int ZRVirtualLayerRender::BoundCheck(DrawCommandParam& c) {
  DrawBoundCheckCmd& q = c.boundCheck;
  if (q.transFlag != 0) {
    std::lock_guard lock(render_mutex_);
    if (find_entry(q.head.sourceId) != nullptr) return q.head.sourceId;
    LogWarrning("RGBRender Not Find this SourceID:%d.", q.head.sourceId);
    return 0;
  }
  const int a = calc_source_id(q.rectA.TopLeft());
  const int b = a < 0 ? a : calc_source_id(q.rectA.BottomRight());
  if (a < 0 || b < 0) {
    LogError("ZRVirtualLayerRender::BoundCheck CalcuSourceID failed, SourceID: %d.", a < 0 ? a : b);
    return -1;
  }
  return a == b ? a : -1;
}

// Returns -1 for bad parameters, kGenericError when drawing fails, and otherwise 0, even if no id
// matched an entry.
int ZRVirtualLayerRender::SyncSourceGeo(DrawCommandParam& c) {
  DrawSyncSourceCmd& q = c.syncSource;
  const int layer_pos = q.head.layerPos;
  LogMessage("ZRVirtualLayerRender::SyncSourceGeo Entry. Count %d. HWND(%p) MonitorNum(%d)", q.count,
             window(), monitor_num_.load());
  if (q.sourceIds == nullptr || q.count <= 0) {
    LogError("ZRVirtualLayerRender::SyncSourceGeo failed. Param is invalied, Sourceid == NULL or count(%d) <= 0",
             q.count);
    return -1;
  }
  if (layer_pos != 0 && layer_pos != 1 && layer_pos != 2 && layer_pos != 10) return -1;
  std::lock_guard lock(render_mutex_);
  // Position 10 composes nothing and only asks for a repaint, yet it still needs a non-null id
  // list and a positive count to get past the check above.
  if (layer_pos == 10) {
    force_repaint_ = true;
    LogMessage("DrawMonitor SyncSourceGeo Wnd Event force flush Open. HWND(%p)", window());
    return 0;
  }
  // Position 0 flags DOWN, 1 flags UP and 2 flags both.
  auto set_flags = [layer_pos](SourceEntry& e) {
    if (layer_pos == 0 || layer_pos == 2) e.flush[0] = draw::kFlushRequested;
    if (layer_pos == 1 || layer_pos == 2) e.flush[1] = draw::kFlushRequested;
  };
  SourceEntry* canvas = canvas_entry();
  // Without an I420 entry the last one, of highest order, serves as canvas; null is left only for
  // an empty list.
  if (canvas == nullptr && !entries_.empty()) canvas = entries_.back().get();
  for (int i = 0; i < q.count; ++i) {
    SourceEntry* e = find_entry(q.sourceIds[i]);
    if (e == nullptr) continue;
    // The large source is shown from its own layers, so flagging them is enough. This ends the
    // call: ids after it in the list are not handled.
    if (e->info.sourceid == show_max_id_) {
      set_flags(*e);
      LogMessage("DrawMonitor::SyncSourceGeo Max SyncGeo. LayerPos %d HWND(%p)", layer_pos, window());
      return 0;
    }
    // The canvas is not composed into itself.
    if (canvas == nullptr || canvas == e) continue;
    // Both layers of the source go into the canvas's DOWN layer whatever
    // the position; the position only says which flags follow.
    if (!canvas->layers[0].valid() || !e->layers[0].valid() || !e->layers[1].valid()) continue;
    Fit fit = fit_item(e->info, e->info.xPos, e->info.yPos, e->info.dstW, e->info.dstH, aspx_, aspy_);
    const draw::PixelRect dst{fit.rect.left, fit.rect.top, fit.rect.right - fit.rect.left,
                              fit.rect.bottom - fit.rect.top};
    const draw::PixelRect src = clip_rect(e->info);
    LogMessage("DrawMonitor::SyncSourceGeo sourceId(%d) DstRect(X%d Y%d W%d H%d) SrcRect(X%d Y%d W%d H%d).",
               e->info.sourceid, dst.x, dst.y, dst.width, dst.height, src.x, src.y, src.width, src.height);
    {
      // The clip limits the fill to this source's rectangle, and SOURCE replaces the old ink there
      // instead of blending with it, so earlier strokes do not remain.
      draw::CairoContext cr = draw::make_context(canvas->layers[0].cairo());
      cairo_rectangle(cr.get(), dst.x, dst.y, dst.width, dst.height);
      cairo_clip(cr.get());
      cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
      // White at alpha 1 of 255, premultiplied.
      cairo_set_source_rgba(cr.get(), 1.0, 1.0, 1.0, 1.0 / 255.0);
      cairo_paint(cr.get());
      // Cairo keeps the first error of a context, so this one check covers the calls before it.
      if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
        LogError("DrawMonitor::SyncSourceGeo Clear failed. Sts(%d).", int(cairo_status(cr.get())));
        return draw::kGenericError;
      }
    }
    // DOWN goes first and replaces the fill, then UP is blended over it; UP is not tried if DOWN
    // fails. A failure ends the call, while sources composed earlier stay in the canvas with their
    // flags set.
    if (!compose(canvas->layers[0].cairo(), e->layers[0].cairo(), src, dst, CAIRO_OPERATOR_SOURCE) ||
        !compose(canvas->layers[0].cairo(), e->layers[1].cairo(), src, dst, CAIRO_OPERATOR_OVER)) {
      LogError("DrawMonitor::SyncSourceGeo SourceId(%d) failed. ErrCode: %d. HWND(%p)", e->info.sourceid,
               int(draw::kGenericError), window());
      return draw::kGenericError;
    }
    LogMessage("DrawMonitor::SyncSourceGeo Success, Sourceid: %d. LayerPos %d HWND(%p)", e->info.sourceid,
               layer_pos, window());
    set_flags(*canvas);
    // Everything went into the canvas's DOWN layer, which the render
    // thread shows: an UP change must flag it too.
    canvas->flush[0] = draw::kFlushRequested;
  }
  LogMessage("ZRVirtualLayerRender::SyncSourceGeo Exit.");
  return 0;
}

}  // namespace layerpaint
