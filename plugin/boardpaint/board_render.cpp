/*
 * Keeps the sources of an annotated board with their two layers, works out where the board lies in
 * the window, and takes in captured pictures and the record's sink for the render thread. A layout
 * call creates, grows or reuses entries, sorts them by order and makes the last one the top
 * source. The drawing engine reaches the same layers through the host lookups under the layer
 * mutex, and window points become board points through the letterbox geometry. InitRender comes
 * first, as layer creation and geometry depend on the role it sets; ReleaseRender stops the thread
 * before freeing what it uses.
 */
#include "plugin/boardpaint/board_render.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "avcore/tracelog/trace_log.h"
#include "platform/clock.h"
#include "plugin/boardpaint/board_gl.h"
#include "plugin/drawing/layer_budget.h"
#include "plugin/drawing/layer_clip.h"

namespace boardpaint {

namespace {

// Monotonic, so that differences between two readings survive a change of the wall clock.
int64_t now_ms() { return static_cast<int64_t>(plat::monotonic_ms()); }

// A size of zero passes: it names a source without pixels yet, for which create_entry makes no
// surfaces.
bool item_valid(const VirtualLayerInfo& item) {
  return item.sourceid >= 0 && item.srcW >= 0 && item.srcW <= kMaxSourceWidth && item.srcH >= 0 &&
         item.srcH <= kMaxSourceHeight && (item.fmt == 0 || item.fmt == 5);
}

}  // namespace

// Compares the two aspect ratios by cross products, without division. A window of 1000 x 500 and a
// board of 800 x 600 give wide = 400000 and tall = 600000, so the height limits: the board is
// shown 666 wide with stretch 0.833, and the rectangle is (167, 0) to (833, 500).
Letterbox letterbox(int win_w, int win_h, int board_w, int board_h) {
  Letterbox box;
  // The stretch stays 0 here, which translate_locked takes as "no geometry yet".
  if (board_w <= 0 || board_h <= 0) return box;
  const int64_t wide = int64_t(win_h) * board_w;
  const int64_t tall = int64_t(win_w) * board_h;
  int shown_w = win_w, shown_h = win_h, x = 0, y = 0;
  if (wide < tall) {
    shown_w = int(int64_t(board_w) * win_h / board_h);
    box.stretch = float(win_h) / float(board_h);
    x = (win_w - shown_w) / 2;
  } else if (tall < wide) {
    shown_h = int(int64_t(board_h) * win_w / board_w);
    box.stretch = float(win_w) / float(board_w);
    y = (win_h - shown_h) / 2;
  } else {
    box.stretch = float(win_w) / float(board_w);
  }
  box.rect = {x, y, x + shown_w, y + shown_h};
  return box;
}

bool pass_draws(bool flush, bool repaint, int idle_loops, bool* force_repaint, int* forced_count) {
  if (*force_repaint) {
    // The count is raised before the test, so the passes see 1, 2 and 3; the third may still draw
    // for a flush, a repaint or the idle limit.
    if (++*forced_count < 3) {
      repaint = true;
    } else {
      *force_repaint = false;
      *forced_count = 0;
    }
  }
  return flush || repaint || idle_loops >= kIdleRepaintLoops;
}

// The engine keeps working with the picture table it is given, so pictures_ is declared before
// engine_: built first and destroyed last.
ZRWhiteBoardRender::ZRWhiteBoardRender() : engine_(*this, pictures_) {
  LogMessage("ZRWhiteBoardRender Version: 1.1.3.8");
}

ZRWhiteBoardRender::~ZRWhiteBoardRender() {
  // The thread must not outlive the object it draws for.
  Stop();
  std::lock_guard lock(layer_mutex_);
  // ReleaseRender leaves no record behind when it succeeds; this covers an object destroyed
  // without it or after its failure.
  if (record_) record_->Stop();
}

int ZRWhiteBoardRender::InitRender(const VideoRenderCreateParam* param) {
  if (param == nullptr) {
    LogError("ZRWhiteBoardRender::InitRender failed, Invalied param. Param == NULL.");
    return -1;
  }
  if (param->displayWindow == 0) {
    LogError("ZRWhiteBoardRender::InitRender failed, Param: HWND(%p).", nullptr);
    return -1;
  }
  // Set before the role is logged, because window() reads it.
  hwnd_ = param->displayWindow;
  {
    std::lock_guard lock(layer_mutex_);
    // One nonzero side is enough for the board role; the capture-send role needs both at zero, and
    // its board size comes with the first layout.
    if (param->width != 0 || param->height != 0) {
      role_ = draw::BoardRole::kBoard;
      clear_color_ = 0xFFFFFFFFu;
      LogMessage("ZRWhiteBoardRender::InitRender 这个是个纯粹的白板Render. HWND %p", window());
    } else {
      role_ = draw::BoardRole::kProc;
      // White with zero alpha, where the board role clears to opaque white.
      clear_color_ = 0x00FFFFFFu;
      LogMessage("ZRWhiteBoardRender::InitRender 这个是个进程采集的发送Render. HWND %p", window());
    }
    board_width_ = param->width;
    board_height_ = param->height;
  }
  gl_ = BoardGl::create(hwnd_);
  if (!gl_) {
    LogError("[ZRWhiteBoardRender]: InitRender wglCreateContext HWND(%p) Failed.", window());
    return -1;
  }
  // Polled once here so that the letterbox is already known before the render thread makes its
  // first pass.
  BoardGl::WindowState state = gl_->poll_window();
  std::lock_guard lock(layer_mutex_);
  win_width_ = state.width;
  win_height_ = state.height;
  calc_real_rect();
  return 0;
}

int ZRWhiteBoardRender::ReleaseRender() {
  // Done before the mutex is taken: the render thread locks it too, so waiting for that thread
  // with the lock held could deadlock. A thread that ended by itself has running_ false but is
  // still joinable, hence both tests.
  if (running_ || thread_.joinable()) Stop();
  std::lock_guard lock(layer_mutex_);
  entries_.clear();
  if (record_) {
    const int rc = record_->Stop();
    if (rc != 0) {
      LogError("ZRWhiteBoardRender::ReleaseRender mRecord->Stop failed.");
      // The record and the GL context are kept in this case, so the call can be repeated.
      return rc;
    }
    record_.reset();
    is_record_ = false;
  }
  // The context goes last, when no render thread can be using it.
  gl_.reset();
  return 0;
}

int ZRWhiteBoardRender::SetTimePointCallback(TimePointCallback, int) { return 0; }

// Reads the atomic without a lock, since the drawing engine asks while it already holds the
// non-recursive layer mutex.
int ZRWhiteBoardRender::window_width() { return win_width_.load(); }

GEO_Rect ZRWhiteBoardRender::real_rect() {
  std::lock_guard lock(layer_mutex_);
  return real_rect_;
}

float ZRWhiteBoardRender::show_stretch() {
  std::lock_guard lock(layer_mutex_);
  return show_stretch_;
}

// ---------------------------------------------------------------- sources

SourceEntry* ZRWhiteBoardRender::find_entry(int source_id) {
  // Ids are compared as 16-bit values, so 65536 becomes 0 and is refused. The pointer returned
  // stays good while the vector grows or is sorted, as entries live on the heap, but not once its
  // entry is erased.
  const int16_t id = static_cast<int16_t>(source_id);
  if (id == 0) {
    LogError("ZRWhiteBoardRender::findTabBmp_unlock failed, input sourceid(%d) is Invalied.", source_id);
    return nullptr;
  }
  for (auto& e : entries_) {
    if (e->info.sourceid == id) return e.get();
  }
  return nullptr;
}

// Makes an entry with both flush flags set, so that fresh layers get uploaded. Null means that a
// surface could not be allocated; the caller's list is untouched then.
std::unique_ptr<SourceEntry> ZRWhiteBoardRender::create_entry(const VirtualLayerInfo& item) {
  auto e = std::make_unique<SourceEntry>();
  e->info = item;
  if (item.srcW == 0 || item.srcH == 0) return e;  // a source without pixels yet
  for (int layer = 0; layer < 2; ++layer) {
    draw::ArgbSurface s(item.srcW, item.srcH);
    if (!s.valid()) {
      LogError("ZRWhiteBoardRender::SetVirtualLayerInfo sBmpData malloc failed.");
      return nullptr;
    }
    // The lower layer of a board starts as opaque white paper, under the ink of the upper one. In
    // the capture-send role it is left unpainted, so that the background can show through.
    if (layer == 0 && role_ == draw::BoardRole::kBoard) {
      draw::CairoContext cr = draw::make_context(s.cairo());
      cairo_set_source_rgba(cr.get(), 1, 1, 1, 1);
      cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
      cairo_paint(cr.get());
    }
    e->layers[layer] = std::move(s);
  }
  return e;
}

std::unique_ptr<SourceEntry> ZRWhiteBoardRender::adapt_layer_size(const SourceEntry& old,
                                                                  const VirtualLayerInfo& item) {
  // A source never shrinks: what was drawn beyond the new size stays.
  VirtualLayerInfo grown = item;
  // Each side grows by itself: 800 x 600 followed by 640 x 720 gives 800 x 720. The clip and the
  // order come from the new item.
  grown.srcW = std::max(old.info.srcW, item.srcW);
  grown.srcH = std::max(old.info.srcH, item.srcH);
  std::unique_ptr<SourceEntry> e = create_entry(grown);
  if (!e) {
    LogError("ZRWhiteBoardRender::adapteLayerSize_unlock createTabBmp_unlock failed.");
    return nullptr;
  }
  for (int layer = 0; layer < 2; ++layer) {
    // Either side lacks surfaces when its source had a zero width or height, and then there is no
    // ink to copy.
    if (!old.layers[layer].valid() || !e->layers[layer].valid()) continue;
    draw::CairoContext cr = draw::make_context(e->layers[layer].cairo());
    // SOURCE copies the alpha along with the colour instead of blending over the new layer.
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr.get(), old.layers[layer].cairo(), 0, 0);
    // The fill is held to the old size: outside the old surface SOURCE would write transparent
    // pixels and wipe the white paper of the grown part.
    cairo_rectangle(cr.get(), 0, 0, old.info.srcW, old.info.srcH);
    cairo_fill(cr.get());
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
      LogError("ZRWhiteBoardRender::adapteLayerSize_unlock DrawImage failed, layer %d.", layer);
  }
  return e;
}

bool ZRWhiteBoardRender::erase_entry(int source_id) {
  const int16_t id = static_cast<int16_t>(source_id);
  if (id == 0) {
    LogError("ZRWhiteBoardRender::findTabBmp_unlock failed, input sourceid(%d) is Invalied.", source_id);
    return false;
  }
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if ((*it)->info.sourceid == id) {
      // Erasing invalidates the iterator, so the search must end here.
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

// Applies a layout item by item: an unknown source gets new layers, a changed one gets larger
// layers with its ink copied over, and an unchanged one keeps its layers.
int ZRWhiteBoardRender::SetVirtualLayerInfo(int width, int height, const VirtualLayerInfo* items,
                                            int count) {
  if (items == nullptr || count <= 0) {
    LogError("ZRWhiteBoardRender::SetVirtualLayerInfo failed, Input Param is Invalied, num %d or Info == NULL.",
             count);
    return -1;
  }
  // Declared before the lock and so destroyed after it: the render thread is woken once the mutex
  // is free.
  const plat::SignalOnExit relaid(wake_);
  std::lock_guard lock(layer_mutex_);
  board_width_ = width;
  board_height_ = height;
  // Layers of sources this layout does not name stay while there is room;
  // when a source it names needs the room, they give way first.
  auto named = [&](const SourceEntry& e) {
    return std::any_of(items, items + count,
                       [&](const VirtualLayerInfo& item) { return item.sourceid == e.info.sourceid; });
  };
  for (int i = 0; i < count; ++i) {
    const VirtualLayerInfo item = draw::clip_within_source(items[i]);
    if (!item_valid(item)) {
      LogError("APIMonitor SetVirtualLayerInfo failed.");
      return -1;
    }
    SourceEntry* found = item.sourceid == 0 ? nullptr : find_entry(item.sourceid);
    // The order and the left and top clip are not compared; a change in those alone needs no new
    // layers and is taken over with the info below.
    const bool same = found != nullptr && found->info.srcW == item.srcW && found->info.srcH == item.srcH &&
                      found->info.clipRight == item.clipRight && found->info.clipBottom == item.clipBottom;
    if (!same) {
      // The new layers replace the old ones, which go once their ink is
      // copied: the bound counts the source at its new size, so that it
      // may grow to the largest size after a large one.
      const int w = found == nullptr ? item.srcW : std::max(found->info.srcW, item.srcW);
      const int h = found == nullptr ? item.srcH : std::max(found->info.srcH, item.srcH);
      // These bytes are about to be freed, so make_layer_room is told of them along with the size
      // wanted.
      const size_t replaced = found != nullptr ? draw::entry_layer_bytes(*found) : 0;
      if (!draw::make_layer_room(entries_, draw::layer_bytes(w, h), named, replaced)) {
        LogError("ZRWhiteBoardRender::SetVirtualLayerInfo failed, SourceId(%d) Src(W%d H%d): the layers of "
                 "the board's sources would pass their memory bound of %zu MB.",
                 item.sourceid, item.srcW, item.srcH, draw::kMaxLayerBytes >> 20);
        return -1;
      }
      if (found != nullptr) found = find_entry(item.sourceid);  // room may have moved the entries
    }
    if (found == nullptr) {
      std::unique_ptr<SourceEntry> e = create_entry(item);
      if (!e) {
        LogError("ZRWhiteBoardRender::SetVirtualLayerInfo createTabBmp_unlock failed.");
        return -1;
      }
      entries_.push_back(std::move(e));
    } else if (same) {
      // The layers, their ink and their flush flags stay as they are.
      found->info = item;
    } else {
      // The old entry is read here for its ink and erased right after; `found` must not be used
      // from then on.
      std::unique_ptr<SourceEntry> e = adapt_layer_size(*found, item);
      if (!e) return -1;
      if (!erase_entry(item.sourceid))
        LogError("ZRWhiteBoardRender::SetVirtualLayerInfo eraseTabBmp_unlock failed.");
      entries_.push_back(std::move(e));
    }
  }
  // Stable, so that sources of equal order keep their relative places from one layout to the next.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const auto& a, const auto& b) { return a->info.order < b->info.order; });
  // The list cannot be empty here: count is at least 1 and each accepted item leaves an entry.
  top_source_id_ = entries_.back()->info.sourceid;
  calc_real_rect();
  return 0;
}

// Must run again whenever the role, the window size or the board size changes, with layer_mutex_
// held. The capture-send role ignores the window: its board lies 1:1 at the origin.
void ZRWhiteBoardRender::calc_real_rect() {
  if (role_ == draw::BoardRole::kProc) {
    real_rect_ = {0, 0, board_width_, board_height_};
    show_stretch_ = 1;
    return;
  }
  const Letterbox box = letterbox(win_width_, win_height_, board_width_, board_height_);
  real_rect_ = box.rect;
  show_stretch_ = box.stretch;
}

// For callers without the lock; code that already holds layer_mutex_ must call translate_locked,
// as the mutex is not recursive.
int ZRWhiteBoardRender::translatePoint_Lock(int trans_flag, GEO_Point in, GEO_Point* out) {
  std::lock_guard lock(layer_mutex_);
  return translate_locked(trans_flag, in, out);
}

int ZRWhiteBoardRender::translate_locked(int trans_flag, GEO_Point in, GEO_Point* out) {
  if (role_ == draw::BoardRole::kProc || trans_flag != 0) {
    *out = in;
    return 0;
  }
  if (show_stretch_ <= 0) {
    // No geometry yet (no window size or no board): nothing lies on it.
    *out = GEO_Point{-1, -1};
    return -1;
  }
  // Takes off the letterbox margin, then scales. With the rectangle starting at (167, 0) and
  // stretch 0.833, window point (583, 101) becomes 416 / 0.833 and 101 / 0.833, cut to board point
  // (499, 121).
  out->x = static_cast<int32_t>(float(in.x - real_rect_.left) / show_stretch_);
  out->y = static_cast<int32_t>(float(in.y - real_rect_.top) / show_stretch_);
  // The far edges count as inside: x = 800 passes on a board 800 wide.
  if (out->x < 0 || out->x > board_width_ || out->y < 0 || out->y > board_height_) {
    LogWarrning("ZRWhiteBoardRender::translatePoint_Lock find This Point OutLayer.Pt(X%d Y%d) TransPt(X%d Y%d) "
                "RealRect(L(%d) T(%d) R(%d) B(%d))",
                in.x, in.y, out->x, out->y, real_rect_.left, real_rect_.top, real_rect_.right,
                real_rect_.bottom);
    return -1;
  }
  return 0;
}

// The target points into the entry itself, so it may be used only while layer_mutex_ is held and
// the entry lives.
bool ZRWhiteBoardRender::fill_target(SourceEntry& e, int layer_pos, draw::LayerTarget* out) {
  if (layer_pos != 0 && layer_pos != 1) return false;
  draw::ArgbSurface& s = e.layers[layer_pos];
  if (!s.valid()) return false;
  out->source_id = e.info.sourceid;
  out->surface = s.cairo();
  out->flush_flag = &e.flush[layer_pos];
  out->smoothing = &e.smoothing[layer_pos];
  out->kept_clip = &e.kept_clip[layer_pos];
  // The drawable size is that of the clip, or of the whole surface when the clip is empty:
  // clipLeft 100 and clipRight 740 give a width of 640.
  out->width = e.info.clipRight > e.info.clipLeft ? e.info.clipRight - e.info.clipLeft : s.width();
  out->height = e.info.clipBottom > e.info.clipTop ? e.info.clipBottom - e.info.clipTop : s.height();
  return true;
}

// Takes no lock: the caller must already hold drawing_mutex(), which is layer_mutex_.
bool ZRWhiteBoardRender::find_layer(int source_id, int layer_pos, draw::LayerTarget* out) {
  SourceEntry* e = find_entry(source_id);
  return e != nullptr && fill_target(*e, layer_pos, out);
}

// The front entry has the lowest order, whereas the top source is the back one.
bool ZRWhiteBoardRender::first_layer(int layer_pos, draw::LayerTarget* out) {
  return !entries_.empty() && fill_target(*entries_.front(), layer_pos, out);
}

// Unlike the two lookups above this locks, so it must not be called with the layer mutex held.
int ZRWhiteBoardRender::first_source_id() {
  std::lock_guard lock(layer_mutex_);
  return entries_.empty() ? -1 : entries_.front()->info.sourceid;
}

bool ZRWhiteBoardRender::layer_pixels(int source_id, int layer_pos, std::vector<uint8_t>* argb,
                                      int* width, int* height) {
  std::lock_guard lock(layer_mutex_);
  SourceEntry* e = find_entry(source_id);
  if (e == nullptr || layer_pos < 0 || layer_pos > 1 || !e->layers[layer_pos].valid()) return false;
  draw::ArgbSurface& s = e->layers[layer_pos];
  // Cairo may hold back drawing; the flush brings it into memory before the pixels are read
  // directly.
  cairo_surface_flush(s.cairo());
  *width = s.width();
  *height = s.height();
  argb->resize(size_t(s.width()) * s.height() * 4);
  s.store_straight(argb->data(), s.width() * 4);
  return true;
}

uint8_t ZRWhiteBoardRender::flush_flag(int source_id, int layer_pos) {
  std::lock_guard lock(layer_mutex_);
  SourceEntry* e = find_entry(source_id);
  // An unknown source or layer reads as having nothing to flush.
  return e == nullptr || layer_pos < 0 || layer_pos > 1 ? draw::kFlushNone : e->flush[layer_pos];
}

// ------------------------------------------------------- pictures, record

int ZRWhiteBoardRender::InputMediaFrame(const uint8_t* picture, int length, int64_t, int width,
                                        int height) {
  // The timestamp is dropped: just the latest picture is kept, whatever its time.
  return InputMediaFrame(picture, length, width, height);
}

int ZRWhiteBoardRender::InputMediaFrame(const uint8_t* data, int length, int width, int height) {
  // The picture is kept as 16-bit sizes; one that does not hold a whole
  // I420 picture of its size is refused rather than read past its end.
  const int64_t need = int64_t(width) * height * 3 / 2;
  // A picture of 640 x 480 needs 460800 bytes: 307200 of luma and 153600 of chroma. A longer
  // buffer is accepted and its tail ignored.
  if (data == nullptr || width <= 0 || height <= 0 || width > 0xFFFF || height > 0xFFFF ||
      length < need) {
    LogError("ZRWhiteBoardRender::InputMediaFrame failed, Input Param is Invalied, pFrame(%p) FrmLen(%d) "
             "width(%d) height(%d)",
             static_cast<const void*>(data), length, width, height);
    return -1;
  }
  // Taken before the lock, so the time logged below includes waiting for the mutex.
  const int64_t start = now_ms();
  std::lock_guard lock(snapshot_mutex_);
  // The buffer is allocated again just on a change of size, which keeps its length equal to `need`
  // in the copy below.
  if (width != snapshot_width_ || height != snapshot_height_) {
    LogMessage("DrawMonitor saveFrameForSnapshot Change StreamParam: width(%d => %d) height(%d => %d).",
               snapshot_width_, width, snapshot_height_, height);
    try {
      snapshot_.assign(size_t(need), 0);
    } catch (const std::bad_alloc&) {
      // The swap gives the memory back, and the zero sizes make the next picture try the
      // allocation again.
      std::vector<uint8_t>().swap(snapshot_);
      snapshot_width_ = snapshot_height_ = 0;
      LogError("DrawMonitor saveFrameForSnapshot Memory Alloc failed.");
      return -1;
    }
    snapshot_width_ = width;
    snapshot_height_ = height;
  }
  std::memcpy(snapshot_.data(), data, size_t(need));
  // Compared with recorded_snapshot_, this tells whether a picture has come since the record was
  // last fed.
  ++snapshot_count_;
  const int64_t used = now_ms() - start;
  if (used > 10) LogWarrning("DrawMonitor Record Input too long %d.", int(used));
  return 0;
}

int ZRWhiteBoardRender::SetCallback(IZRMediaCallback* sink) {
  // The render thread's idle wait depends on whether a record is fed.
  const plat::SignalOnExit changed(wake_);
  std::lock_guard lock(layer_mutex_);
  if (sink != nullptr) {
    // A second sink during a recording is not taken over; the first stays in use and the call
    // still reports success.
    if (is_record_) {
      LogMessage("ZRWhiteBoardRender::SetCallback Record Already Working.");
      return 0;
    }
    // A record stopped earlier is used again rather than created anew.
    if (!record_) record_.reset(CreateRecord(1));
    if (!record_) {
      LogError("ZRWhiteBoardRender::SetCallback CreateRecord failed.");
      return -1;
    }
    record_->SetFrameRate(15);
    // The sink is in place before Start, so the record does not begin without one.
    record_->SetRecordCallBack(sink);
    record_->Start();
    is_record_ = true;
    record_layer_.clear();  // converted afresh: the board may have changed unrecorded
    LogMessage("ZRWhiteBoardRender::SetCallback Record Create Success.");
    return 0;
  }
  if (record_) record_->Stop();  // kept for a later sink
  // Cleared under the same lock that feeding the record requires, so the two cannot overlap.
  is_record_ = false;
  LogMessage("ZRWhiteBoardRender::SetCallback mIsRecord == NULL. StopRecord.");
  return 0;
}

}  // namespace boardpaint
