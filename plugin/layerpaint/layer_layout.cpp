// The composition model: source entries from SetVirtualLayerInfo, their
// placement in the window, the flattening of all layers into the canvas's
// DOWN layer, and the drawing engine's lookups.
#include <algorithm>
#include <cairo.h>

#include "avcore/tracelog/trace_log.h"
#include "plugin/drawing/layer_budget.h"
#include "plugin/drawing/layer_clip.h"
#include "plugin/layerpaint/layer_gl.h"
#include "plugin/layerpaint/layer_render.h"
#include "plugin/layerpaint/layer_compose.h"

namespace layerpaint {

namespace {

// Keeps the list of source entries and maps their pixels through the canvas to the window.
// SetVirtualLayerInfo drives it: under render_mutex_ it updates or rebuilds entries, sorts them by
// order, flattens the RGBA layers into the canvas when show_max_id_ is -1, places the entries
// again and then drops the queued frames under frame_mutex_. Placement depends on list order,
// because an I420 entry sets the i420_stretch_ and offsets that the entries after it are scaled
// and shifted by. The drawing engine's lookups lend out pointers into an entry's layers and flags,
// which hold only as long as that entry does.
const char* layer_name(int layer) { return layer == 0 ? "LAYER_DOWN" : "LAYER_UP"; }

}  // namespace

// Linear search by id. The pointer is borrowed from entries_: sorting the list leaves it good,
// since only the owning pointers move, but erasing or rebuilding the source ends it.
SourceEntry* ZRVirtualLayerRender::find_entry(int source_id) {
  for (auto& e : entries_)
    if (e->info.sourceid == source_id) return e.get();
  return nullptr;
}

// With show_max_id_ at -1 this is the front entry, which after a layout is the one of lowest
// order. Null when the list is empty or the id has no entry.
SourceEntry* ZRVirtualLayerRender::max_entry() {
  if (show_max_id_ == -1) return entries_.empty() ? nullptr : entries_.front().get();
  return find_entry(show_max_id_);
}

// The first I420 entry in list order; null when the layout holds RGBA sources alone, so callers
// must handle a missing canvas.
SourceEntry* ZRVirtualLayerRender::canvas_entry() {
  for (auto& e : entries_)
    if (e->info.fmt == kFmtI420) return e.get();
  return nullptr;
}

// Works in two ways. An I420 entry is fitted to the whole window and leaves its stretch and top
// left corner in i420_stretch_, offset_x_ and offset_y_. Other entries are fitted to their
// destination in canvas pixels and then taken to window pixels with those three values.
void ZRVirtualLayerRender::place_entry(SourceEntry& e) {
  const VirtualLayerInfo& item = e.info;
  if (item.fmt == kFmtI420) {
    yuv_width_ = item.srcW;
    yuv_height_ = item.srcH;
    Fit fit = fit_item(item, item.xPos, item.yPos, window_width_, window_height_, aspx_, aspy_);
    i420_stretch_ = fit.stretch;
    e.stretch = fit.stretch;
    e.window = fit.rect;
    // The canvas's corner in the window becomes the origin that the other entries' rectangles are
    // shifted by.
    offset_x_ = fit.rect.left;
    offset_y_ = fit.rect.top;
    return;
  }
  Fit fit = fit_item(item, item.xPos, item.yPos, item.dstW, item.dstH, aspx_, aspy_);
  e.stretch = fit.stretch;
  const float canvas = i420_stretch_;
  // The stretch counts canvas pixels per window pixel, so canvas positions are divided by it. With
  // a stretch of 2 and offset_x_ of 10, a left edge at canvas pixel 100 lands at 100 / 2 + 10 = 60
  // in the window. The test also keeps a stretch of 0 out of the division.
  if (canvas > 0) {
    e.window.left = static_cast<int>(fit.rect.left / canvas + offset_x_);
    e.window.right = static_cast<int>(fit.rect.right / canvas + offset_x_);
    e.window.top = static_cast<int>(fit.rect.top / canvas + offset_y_);
    e.window.bottom = static_cast<int>(fit.rect.bottom / canvas + offset_y_);
  } else {
    e.window = GEO_Rect{0, 0, 0, 0};  // no canvas placed yet: nothing maps to it
  }
}

// Places the entries in list order, so the canvas has to stand ahead of the RGBA entries for them
// to use its new stretch and offsets. Only the offsets are reset here; i420_stretch_ keeps its
// value until an I420 entry is placed.
void ZRVirtualLayerRender::relayout() {
  offset_x_ = offset_y_ = 0;
  for (auto& e : entries_) place_entry(*e);
}

// Makes both layers at the source's size and returns null if either allocation fails, the partly
// built entry being freed on the way out. The placement done here uses the stretch and offsets of
// the moment; SetVirtualLayerInfo runs relayout once the list is complete.
std::unique_ptr<SourceEntry> ZRVirtualLayerRender::create_node(const VirtualLayerInfo& item) {
  auto e = std::make_unique<SourceEntry>();
  e->info = item;
  if (item.srcW > 0 && item.srcH > 0) {
    for (auto& layer : e->layers) {
      layer = draw::ArgbSurface(item.srcW, item.srcH);
      if (!layer.valid()) return nullptr;
    }
  }
  // The canvas asks for a flush of its DOWN layer alone, because flattening puts the ink of both
  // layers there. Other entries ask for both.
  if (item.fmt == kFmtI420) {
    e->flush[0] = draw::kFlushRequested;
    e->flush[1] = draw::kFlushNone;
  } else {
    e->flush[0] = e->flush[1] = draw::kFlushRequested;
  }
  place_entry(*e);
  LogMessage("createNode_unlock SourceId(%d) Src(W%d H%d) Fmt(%d) Realleft(%d) Realtop(%d) "
             "Realright(%d) Realbottom(%d) Stretch(%f)",
             item.sourceid, item.srcW, item.srcH, item.fmt, e->window.left, e->window.top,
             e->window.right, e->window.bottom, double(e->stretch));
  return e;
}

// Builds a replacement entry with the geometry adapted_item derives from the old and new items,
// then copies the old DOWN layer into it. Null means the layers could not be allocated; a failed
// copy is only logged and the new entry is still returned. The old entry is left untouched, and
// removing it is the caller's job.
std::unique_ptr<SourceEntry> ZRVirtualLayerRender::adapt_layer_size(const SourceEntry& old,
                                                                      const VirtualLayerInfo& item) {
  VirtualLayerInfo t = adapted_item(old.info, item);
  LogMessage("SetVirtualLayerInfo::adapteLayerSize_unlock SourceId(%d) Old(W%d H%d) New(W%d H%d) "
             "Temp(W%d H%d) Dst(X%d Y%d W%d H%d) Clip(L%d T%d R%d B%d)",
             item.sourceid, old.info.srcW, old.info.srcH, item.srcW, item.srcH, t.srcW, t.srcH,
             t.xPos, t.yPos, t.dstW, t.dstH, t.clipLeft, t.clipTop, t.clipRight, t.clipBottom);
  std::unique_ptr<SourceEntry> e = create_node(t);
  if (!e) return nullptr;
  const draw::PixelRect keep{0, 0, old.info.srcW, old.info.srcH};
  // The same rectangle serves as source and destination, so ink is neither moved nor scaled: an
  // old 800 x 600 layer fills (0, 0) to (800, 600) of the new one. The SOURCE operator copies
  // alpha as it is instead of blending. With no valid layer on either side there is nothing to
  // copy, which counts as success.
  const bool ok = !old.layers[0].valid() || !e->layers[0].valid() ||
                  compose(e->layers[0].cairo(), old.layers[0].cairo(), keep, keep, CAIRO_OPERATOR_SOURCE);
  LogMessage("SetVirtualLayerInfo::adapteLayerSize_unlock %s, ErrCode(%d)SourceId(%d) DstRect(X:(%d) "
             "Y:(%d) W:(%d) H:(%d)), ClipRect(X:(%d) Y:(%d) W:(%d) H:(%d)).",
             ok ? "Success" : "failed", ok ? 0 : 1, item.sourceid, 0, 0, keep.width, keep.height,
             0, 0, keep.width, keep.height);
  return e;
}

// Erasing frees the entry with its layers and invalidates iterators into entries_, so the loop
// returns at once and callers must not reuse theirs.
bool ZRVirtualLayerRender::destroy_node(int source_id) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if ((*it)->info.sourceid == source_id) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

// Rebuilds the canvas's DOWN layer from nothing: it is cleared, then the RGBA entries are composed
// in list order, so that one of higher order covers those before it. The list must therefore be
// sorted first.
void ZRVirtualLayerRender::flatten_layers() {
  SourceEntry* target = canvas_entry();
  // Without a canvas there is nothing to flatten into.
  if (target == nullptr || !target->layers[0].valid()) return;
  {
    draw::CairoContext cr = draw::make_context(target->layers[0].cairo());
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr.get());
  }
  for (auto& e : entries_) {
    if (e->info.fmt != kFmtRgba || !e->layers[0].valid()) continue;
    // This rectangle stays in canvas pixels, because the target is the canvas's own surface;
    // place_entry goes on to divide it for the window.
    Fit fit = fit_item(e->info, e->info.xPos, e->info.yPos, e->info.dstW, e->info.dstH, aspx_, aspy_);
    const draw::PixelRect to{fit.rect.left, fit.rect.top, fit.rect.right - fit.rect.left,
                             fit.rect.bottom - fit.rect.top};
    const draw::PixelRect from = clip_rect(e->info);
    for (int layer = 0; layer < 2; ++layer) {
      // DOWN replaces what lower entries left in the rectangle, transparent pixels included; UP is
      // then blended over it. In the other order DOWN would wipe out UP.
      const bool ok = compose(target->layers[0].cairo(), e->layers[layer].cairo(), from, to,
                              layer == 0 ? CAIRO_OPERATOR_SOURCE : CAIRO_OPERATOR_OVER);
      LogMessage("drawTotalBitmap_unlock %s %s SourceId(%d) Dst(X%d Y%d W%d H%d) Src(X%d Y%d W%d H%d)",
                 layer_name(layer), ok ? "Success" : "failed", e->info.sourceid, to.x, to.y,
                 to.width, to.height, from.x, from.y, from.width, from.height);
    }
  }
  // Both layers' ink now sits in the DOWN layer, so that is the one to upload.
  target->flush[0] = draw::kFlushRequested;
  target->flush[1] = draw::kFlushNone;
}

// Returns -1, changing no entry, when items is null, count is not positive or there is no window.
// Past those checks it returns 0 even if entries were skipped.
int ZRVirtualLayerRender::SetVirtualLayerInfo(int streamWidth, int streamHeight,
                                              const VirtualLayerInfo* items, int count) {
  LogMessage("APIMonitor ZRVirtualLayerRender SetVirtualLayerInfo Entry. RenderHwnd: %p. LayerNum(%d) "
             "StreamW(%d) StreamH(%d)",
             window(), count, streamWidth, streamHeight);
  if (items == nullptr) {
    LogError("APIMonitor ZRVirtualLayerRender SetVirtualLayerInfo input VirtualLayerInfo is NULL.");
    return -1;
  }
  if (count <= 0) {
    LogError("APIMonitor ZRVirtualLayerRender SetVirtualLayerInfo input count is <= 0.");
    return -1;
  }
  // Declared before the lock and so destroyed after it: the signal comes once render_mutex_ is
  // free, and also on the early return below.
  const plat::SignalOnExit relaid(wake_);
  std::lock_guard lock(render_mutex_);
  if (hwnd_ == 0) {
    LogError("APIMonitor ZRVirtualLayerRender SetVirtualLayerInfo failed, Render Hwnd == NULL.");
    return -1;
  }
  // One entry the render cannot take is skipped, not the whole layout: the
  // canvas size is still taken, so the document's pictures keep coming.
  if (item_valid(items[0]) && items[0].srcW > 0 && items[0].srcH > 0) {
    yuv_width_ = items[0].srcW;
    yuv_height_ = items[0].srcH;
  }
  // Set before the loop, since the same-size case below and the choice to flatten both read it.
  show_max_id_ = large_source_id(items, count);
  // Layers of sources this layout does not name stay while there is room;
  // when a source it names needs the room, they give way first.
  auto named = [&](const SourceEntry& e) {
    return std::any_of(items, items + count,
                       [&](const VirtualLayerInfo& item) { return item.sourceid == e.info.sourceid; });
  };
  // Counts the skipped entries but keeps the index and reason of the first alone, for one summary
  // line after the loop.
  int skipped = 0, first_skipped = -1;
  const char* why = nullptr;
  auto skip = [&](int i, const char* reason) {
    if (skipped++ == 0) {
      first_skipped = i;
      why = reason;
    }
  };
  for (int i = 0; i < count; ++i) {
    const VirtualLayerInfo item = draw::clip_within_source(items[i]);
    LogMessage("APIMonitor SetVirtualLayerInfo InParam SourceId(%d) Src(W%d H%d) Dst(X%d Y%d W%d H%d) "
               "ClipRect(L%d T%d R%d B%d). Fmt(%d)",
               item.sourceid, item.srcW, item.srcH, item.xPos, item.yPos, item.dstW, item.dstH,
               item.clipLeft, item.clipTop, item.clipRight, item.clipBottom, item.fmt);
    if (!item_valid(item)) {
      skip(i, "id, size or format out of range");
      continue;
    }
    // A source of no pixels has no layers to show or upload: kept, its
    // flush flags would ask for a pass that can never clear them.
    if (item.srcW == 0 || item.srcH == 0) {
      skip(i, "empty source size");
      continue;
    }
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const auto& e) { return e->info.sourceid == item.sourceid; });
    // Picks one of three ways. For a stored 800 x 600 RGBA source, 800 x 600 again keeps entry and
    // ink; 1024 x 768 adapts it, keeping the DOWN ink. An unknown id, or an I420 item of changed
    // size, gets a new entry with empty layers.
    const bool same_size = it != entries_.end() && (*it)->info.srcW == item.srcW && (*it)->info.srcH == item.srcH;
    const bool adapts = it != entries_.end() && !same_size && item.fmt == kFmtRgba;
    if (adapts && (item.xPos < 0 || item.yPos < 0 || item.dstW < 0 || item.dstH < 0)) {
      skip(i, "negative destination");
      continue;
    }
    if (!same_size) {
      // The old layers give way to the new ones: an adapted source's UP
      // layer (which starts empty) goes before they are made, its DOWN
      // layer (whose ink is kept) right after, and any other source's
      // layers before, so that the bound counts the source at its new size.
      const VirtualLayerInfo sized = adapts ? adapted_item((*it)->info, item) : item;
      const size_t replaced = it != entries_.end() ? draw::entry_layer_bytes(**it) : 0;
      if (!draw::make_layer_room(entries_, draw::layer_bytes(sized.srcW, sized.srcH), named, replaced)) {
        skip(i, "layer memory of the layout beyond its bound");
        continue;
      }
      // Room may have been made by erasing entries: find the source again.
      it = std::find_if(entries_.begin(), entries_.end(),
                        [&](const auto& e) { return e->info.sourceid == item.sourceid; });
    }
    if (same_size) {
      (*it)->info = item;
      // The large source is shown from its own layers and needs its own flush; otherwise
      // flatten_layers flags the canvas.
      if (item.sourceid == show_max_id_) (*it)->flush[0] = (*it)->flush[1] = draw::kFlushRequested;
      place_entry(**it);
    } else if (adapts) {
      (*it)->layers[1] = draw::ArgbSurface();
      std::unique_ptr<SourceEntry> e = adapt_layer_size(**it, item);
      if (!e) {
        // The source stays as it was, its UP layer empty.
        (*it)->layers[1] = draw::ArgbSurface((*it)->info.srcW, (*it)->info.srcH);
        LogError("APIMonitor SetVirtualLayerInfo adapteLayerSize_unlock failed.");
        skip(i, "no memory for its layers");
        continue;
      }
      if (!destroy_node(item.sourceid))
        LogError("APIMonitor SetVirtualLayerInfo RGB destroyNode_unlock failed. sourceid(%d).", item.sourceid);
      // The new entry goes to the end of the list whatever its order; the sort after the loop puts
      // it in place.
      entries_.push_back(std::move(e));
    } else {
      // Nothing of the old entry is kept: it goes first.
      if (it != entries_.end() && !destroy_node(item.sourceid))
        LogError("APIMonitor SetVirtualLayerInfo YUV destroyNode_unlock failed. sourceid(%d).", item.sourceid);
      // The old entry is already gone, so if this fails the source has no entry until a later
      // layout names it.
      std::unique_ptr<SourceEntry> e = create_node(item);
      if (!e) {
        LogError("APIMonitor SetVirtualLayerInfo createNode_unlock failed. sourceid(%d).", item.sourceid);
        skip(i, "no memory for its layers");
        continue;
      }
      entries_.push_back(std::move(e));
    }
  }
  if (skipped > 0) {
    LogError("APIMonitor SetVirtualLayerInfo skipped %d of %d entries; the first, entry %d SourceId(%d): %s.",
             skipped, count, first_skipped, items[first_skipped].sourceid, why);
  }
  // The sort is stable: entries of equal order keep their list order, with one rebuilt in this
  // call behind those that stayed.
  if (entries_.size() > 1) {
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const auto& a, const auto& b) { return a->info.order < b->info.order; });
  }
  // Can run before relayout because it fits the entries to the canvas itself and reads neither
  // their window rectangles nor i420_stretch_.
  if (show_max_id_ == -1) flatten_layers();
  relayout();
  frame_arrived_ = false;
  {
    // Taken while render_mutex_ is held; code that needs both must lock them in this order or risk
    // a deadlock. Queued frames and the last frame belong to the former layout and are dropped
    // together.
    std::lock_guard frames(frame_mutex_);
    if (size_t queued = queue_.size(); queued > 0) {
      LogMessage("APIMonitor SetVirtualLayerInfo flushq Data %d.", int(queued));
      while (queue_.size() > 0) queue_.drop_head();
    }
    last_frame_.reset();
    layout_set_ = true;
    stream_width_ = streamWidth;
    stream_height_ = streamHeight;
    in_use_count_ = discard_count_ = 0;
  }
  LogMessage("APIMonitor ZRVirtualLayerRender SetVirtualLayerInfo Successed, NodeCnt %d. WndSize(W%d H%d) "
             "RenderHwnd: %p",
             int(entries_.size()), window_width_.load(), window_height_.load(), window());
  return 0;
}

// ---------------------------------------------------------- drawing host

bool ZRVirtualLayerRender::fill_target(SourceEntry& e, int layer_pos, draw::LayerTarget* out) {
  // On false, out is left unwritten. On true it borrows the surface and points at the entry's own
  // flags, so writes through it change the entry directly.
  if (layer_pos != 0 && layer_pos != 1) return false;
  draw::ArgbSurface& s = e.layers[layer_pos];
  if (!s.valid()) return false;
  out->source_id = e.info.sourceid;
  out->surface = s.cairo();
  out->flush_flag = &e.flush[layer_pos];
  out->smoothing = &e.smoothing[layer_pos];
  out->kept_clip = &e.kept_clip[layer_pos];
  // The size given is that of the clip, not of the surface: a 640 x 480 clip of a 1280 x 720
  // source reports 640 x 480.
  const draw::PixelRect clip = clip_rect(e.info);
  out->width = clip.width;
  out->height = clip.height;
  return true;
}

// Takes no lock itself, and out refers to an entry that a new layout may erase under
// render_mutex_, so the caller must keep layouts out while using it.
bool ZRVirtualLayerRender::find_layer(int source_id, int layer_pos, draw::LayerTarget* out) {
  SourceEntry* e = find_entry(source_id);
  return e != nullptr && fill_target(*e, layer_pos, out);
}

bool ZRVirtualLayerRender::first_layer(int layer_pos, draw::LayerTarget* out) {
  return !entries_.empty() && fill_target(*entries_.front(), layer_pos, out);
}

int ZRVirtualLayerRender::first_source_id() {
  std::lock_guard lock(render_mutex_);
  return entries_.empty() ? -1 : entries_.front()->info.sourceid;
}

float ZRVirtualLayerRender::i420_stretch() { return i420_stretch_.load(); }

// The first lock ends before CalcuSourceID, which takes render_mutex_ itself. The mode is thus a
// snapshot, and a layout may come between the two.
int ZRVirtualLayerRender::calc_source_id(GEO_Point p) {
  int mode;
  {
    std::lock_guard lock(render_mutex_);
    mode = show_max_id_;
  }
  return CalcuSourceID(p, mode);
}

// Turns the 0 or -1 of TransCoord into a bool; when false, out may hold (-1, -1).
bool ZRVirtualLayerRender::trans_coord(int source_id, GEO_Point p, GEO_Point* out) {
  return TransCoord(source_id, p, out) == 0;
}

}  // namespace layerpaint
