// The render thread of the virtual-layer render: watches the window, takes
// the queued pictures, uploads the picture and the flagged layers, composes
// them with OpenGL, hands the frame to the record object and presents it,
// at most one frame every 25 ms; without live pictures it shows a default
// picture, drawn once per change or exposure. With nothing to do it sleeps
// until a picture, a flush, a command, a layout or a window event wakes it.
#include <chrono>
#include <cstring>
#include <thread>

#include "avcore/tracelog/trace_log.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "plugin/drawing/picture_compose.h"
#include "plugin/glx/drawing_thread.h"
#include "plugin/layerpaint/layer_compose.h"
#include "plugin/layerpaint/layer_gl.h"
#include "plugin/layerpaint/layer_render.h"
#include "plugin/winrender/builtin_pictures.h"

namespace layerpaint {

namespace {

constexpr int64_t kFrameIntervalMs = 25;
// A window that cannot be drawn is looked at again after its next event,
// or after this long at the latest (a drawable that could not be made).
constexpr int kHiddenRecheckMs = 200;

int64_t now_ms() { return static_cast<int64_t>(plat::monotonic_ms()); }
void pause_ms(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Rest of the frame interval after a drawn pass.
void pace(int64_t draw_start, const char* too_long) {
  const int64_t used = now_ms() - draw_start;
  if (used >= kFrameIntervalMs) {
    LogWarrning(too_long, int(used));
    return;
  }
  pause_ms(kFrameIntervalMs - used);
}

}  // namespace

bool ZRVirtualLayerRender::init_gl() {
  LogMessage("APIMonitor init_gl Entry.");
  // Start waits for this set-up: the retry ends after a few tries or when
  // the render is stopped.
  const bool current = glx::make_current_for_set_up(
      [this] { return gl_->make_current(); }, glx::kSetUpMakeCurrentTries, [this] { return bool(running_); },
      [this] {
        LogError("[ZRVirtualLayerRender]: GLRenderFrameFun wglMakeCurrent m_Hdc m_Hglrc failed. try again. "
                 "errorCodec:%d HWND(%p)", 0, window());
      });
  if (!current) return false;
  if (!gl_->init_gl()) {
    LogError("[ZRVirtualLayerRender]: InitRender gl_initialize Failed.");
    return false;
  }
  LogMessage("APIMonitor init_gl Exit.");
  return true;
}

void ZRVirtualLayerRender::render_loop(const glx::SetUpDone& set_up_done) {
  plat::set_current_thread_name("LayerPaint");
  LogMessage("DrawMonitor ZRVirtualLayerRender render Entry. HWND(%p)", window());
  monitor_num_ = 0;
  if (!init_gl()) {
    gl_->release_gl();
    set_up_done(false);
    LogError("APIMonitor GLRenderFrameFun init_gl failed.");
    return;
  }
  set_up_done(true);
  force_passes_ = idle_passes_ = hidden_passes_ = 0;
  while (running_) {
    const uint64_t seen = watch_.pass_begins();
    monitor_num_ = 1;
    if (!gl_->is_current()) {
      LogError("DrawMonitor renderFun wglGetCurrentContext failed, HWND(%p)", window());
      gl_->make_current();
      pause_ms(2);
      continue;
    }
    LayerGl::WindowState ws = gl_->poll_window();
    monitor_num_ = 3;
    if (ws.width != window_width_ || ws.height != window_height_) {
      window_width_ = ws.width;
      window_height_ = ws.height;
      LogMessage("DrawMonitor: Get HWND(%p) Size Width(%d), Height(%d).", window(), ws.width, ws.height);
    }
    // Pixels of a window are not kept by X: a resize or an exposure is
    // redrawn as a window event.
    if (ws.changed) force_repaint_ = true;
    const bool drawable = window_drawable(
        {ws.width, ws.height, ws.visible, ws.has_parent, ws.parent_width, ws.parent_height});
    monitor_num_ = 6;
    if (!drawable || !gl_->begin_frame()) {
      if (++hidden_passes_ % 10 == 0) {
        LogWarrning("DrawMonitor renderFun error Hwnd[%p], mWindowWidth[%d], mWindowHeight[%d],"
                    "IsWindowVisible(mHwnd)[%d],parent[%d], pwidth[%d],pheight[%d]",
                    window(), ws.width, ws.height, int(ws.visible), int(ws.has_parent),
                    ws.parent_width, ws.parent_height);
      }
      default_drawn_ = DefaultDrawn{};  // shown afresh once it can be
      watch_.going_idle(seen);
      gl_->wait_for_work(wake_, kHiddenRecheckMs);
      continue;
    }
    const int64_t draw_start = now_ms();
    const bool worked = picture_state_ < 0 ? live_pass(ws.width, ws.height, draw_start)
                                           : default_pass(ws.width, ws.height, ws.changed);
    if (!worked) {
      watch_.going_idle(seen);
      gl_->wait_for_work(wake_, -1);
    }
  }
  gl_->release_gl();
  monitor_num_ = 0;
  LogMessage("DrawMonitor ZRVirtualLayerRender renderFun Exit. HWND(%p)", window());
}

bool ZRVirtualLayerRender::default_pass(int width, int height, bool exposed) {
  // A still picture: drawn again only when it, the window's size or the
  // shown state changed, or the window was exposed (X keeps no pixels).
  const DefaultDrawn wanted{picture_state_.load(), default_generation_.load(), width, height};
  if (!exposed && wanted == default_drawn_) return false;
  default_drawn_ = wanted;
  const int64_t start = now_ms();
  monitor_num_ = 7;
  // The picture is shared and never changes: taken under the lock, drawn
  // without it, so that SetDefaultPicture never waits for a GL draw.
  std::shared_ptr<const DefaultPicture> shown;
  {
    std::lock_guard lock(default_mutex_);
    auto it = defaults_.find(picture_state_);
    if (it != defaults_.end()) shown = it->second;
  }
  const uint8_t* i420 = nullptr;
  int pw = 0, ph = 0;
  if (shown && !shown->i420.empty()) {
    i420 = shown->i420.data();
    pw = shown->width;
    ph = shown->height;
  } else {
    const winrender::I420Picture& none = winrender::no_video_picture();
    i420 = none.y();
    pw = none.width;
    ph = none.height;
  }
  gl_->clear_window(width, height, 0, 0, 0, 1);
  VirtualLayerInfo picture{};
  gl_->set_view(entry_view(true, picture, width, height, pw, ph, 0, 0));
  gl_->upload_i420(i420, pw, ph);
  monitor_num_ = 10;
  gl_->clear(0, 0, 0, 0);
  gl_->draw(kYuv);
  monitor_num_ = 15;
  gl_->present();
  watch_.presented();
  pace(start, "DrawMonitor renderFun Default Png UsedTime: %d");
  return true;
}

int ZRVirtualLayerRender::flush_decision() {
  // Only what a pass shows or records counts as work: a flag that no pass
  // uploads or records (a source not shown, one with an empty destination,
  // the canvas's own layer with nothing flattened into it) would otherwise
  // stay set and redraw the same picture every frame for ever.
  const bool queued = [&] {
    std::lock_guard frames(frame_mutex_);
    return queue_.size() > 0;
  }();
  int flush_type = 0;
  bool canvas_first = false, canvas_shown = false;
  for (auto& entry : entries_) {
    const SourceEntry& e = *entry;
    if (e.info.dstW == 0 || e.info.dstH == 0) continue;
    if (e.info.fmt == kFmtI420) {
      canvas_shown = true;
      if (queued) {
        flush_type = 1;
        canvas_first = true;
      }
      if (show_max_id_ == -1 && entries_.size() > 1) {
        if (flush_type == 0 && e.flush[0] == draw::kFlushRequested) flush_type = 2;  // the flattened layers
        break;  // a pass draws nothing after the flattened layers
      }
    } else if (show_max_id_ != -1 && e.info.sourceid == show_max_id_ &&
               (e.flush[0] == draw::kFlushRequested || e.flush[1] == draw::kFlushRequested)) {
      flush_type = canvas_first ? 3 : 2;
    }
  }
  // The recorded layer counts while a record is fed, shown or not.
  if (flush_type == 0 && canvas_shown && is_record_ && record_) {
    const SourceEntry* e = max_entry();
    if (e != nullptr && e->flush[0] == draw::kFlushRequested) flush_type = 2;
  }
  if (queued && !canvas_shown) {
    // Pictures nobody sees are taken as they come, the newest kept for a
    // later record, so that they neither wait nor ask for passes.
    std::lock_guard frames(frame_mutex_);
    for (winrender::FrameQueue::Head head = queue_.look(); head.picture; head = queue_.look()) {
      queue_.pop(head.picture);
      last_frame_ = std::move(head.picture);
    }
  }
  return flush_type;
}

bool ZRVirtualLayerRender::live_pass(int width, int height, int64_t draw_start) {
  monitor_num_ = 16;
  // A default picture shown later is drawn afresh.
  default_drawn_ = DefaultDrawn{};
  int flush_type = 0;
  {
    std::lock_guard lock(render_mutex_);
    flush_type = flush_decision();
  }
  monitor_num_ = 17;
  bool force = force_repaint_;
  const int forced_before = force_passes_;
  const PassKind kind = pass_kind(flush_type, &force, &force_passes_);
  if (kind == PassKind::kIdle) {
    if (++idle_passes_ >= 300) {
      LogMessage("DrawMonitor renderFun Too Long No Data.");
      idle_passes_ = 0;
    }
    return false;
  }
  if (flush_type == 0) {
    LogMessage("DrawMonitor Wnd Flush force repaint. Cnt: %d HWND(%p)", forced_before + 1, window());
    if (!force) force_repaint_ = false;
  } else {
    idle_passes_ = 0;
  }
  const bool drawing = kind == PassKind::kDraw;

  monitor_num_ = 18;
  gl_->clear_window(width, height, 0, 0, 0, 1);
  std::unique_lock lock(render_mutex_);
  relayout();
  if (!frame_arrived_) return false;
  // Everything of the pass is uploaded before anything is drawn: a texture
  // refilled after a draw was queued in the same frame is copied aside by
  // the software rasteriser (a new 8 MB store per 1080p layer) or waited for.
  // The entries drawn are those the uploads went through, in the same order
  // (the textures hold what the last upload gave, as before: every source
  // id has one entry, and a second I420 entry shows the same picture).
  std::vector<const SourceEntry*> shown;
  shown.reserve(entries_.size());
  bool flattened = false;  // the I420 entry last in `shown` brings the flattened layers
  for (auto& entry : entries_) {
    SourceEntry& e = *entry;
    if (e.info.dstW == 0 || e.info.dstH == 0) continue;
    monitor_num_ = 19;
    if (e.info.fmt == kFmtI420) {
      monitor_num_ = 20;
      {
        std::lock_guard frames(frame_mutex_);
        winrender::FrameQueue::Head head = queue_.look();
        if (head.picture) {
          gl_->upload_i420(head.picture->y(), head.picture->width, head.picture->height);
          queue_.pop(head.picture);
          last_frame_ = std::move(head.picture);
          ++yuv_frames_;
        }
      }
      monitor_num_ = 23;
      shown.push_back(&e);
      if (show_max_id_ == -1 && entries_.size() > 1) {
        monitor_num_ = 29;
        if (e.flush[0] == draw::kFlushRequested && e.layers[0].valid()) {
          const draw::PixelRect clip = clip_rect(e.info);
          cairo_surface_flush(e.layers[0].cairo());
          gl_->upload_layer(0, e.layers[0].pixels(), e.layers[0].stride(), clip.x, clip.y,
                            clip.width, clip.height);
          e.flush[0] = draw::kFlushUploaded;
          ++down_frames_;
        }
        flattened = true;
        break;
      }
    } else if (show_max_id_ != -1 && e.info.sourceid == show_max_id_) {
      monitor_num_ = 32;
      for (int layer = 0; layer < 2; ++layer) {
        if (e.flush[layer] != draw::kFlushRequested || !e.layers[layer].valid()) continue;
        cairo_surface_flush(e.layers[layer].cairo());
        gl_->upload_layer(layer, e.layers[layer].pixels(), e.layers[layer].stride(), 0, 0,
                          e.layers[layer].width(), e.layers[layer].height());
        e.flush[layer] = draw::kFlushUploaded;
        ++(layer == 0 ? down_frames_ : up_frames_);
      }
      shown.push_back(&e);
    }
  }
  if (drawing) {
    for (const SourceEntry* entry : shown) {
      const SourceEntry& e = *entry;
      const bool canvas = e.info.fmt == kFmtI420;
      gl_->set_view(entry_view(canvas, e.info, width, height, yuv_width_, yuv_height_, aspx_, aspy_));
      if (canvas) {
        gl_->clear(0, 0, 0, 0);
        gl_->draw(kYuv);
        monitor_num_ = 28;
        if (is_record_ && record_) push_record_frame();
        if (flattened && entry == shown.back()) {
          gl_->draw(kBgra);
          monitor_num_ = 31;
        }
      } else {
        gl_->draw(kMix);
        monitor_num_ = 35;
      }
    }
  }
  const int64_t now = now_ms();
  if (now - frame_report_ms_ > 1000) {
    LogMessage("DrawMonitor renderFun ReportFrameCount Hwnd(%p) YUVFrameCount(%d) DwnRGBFrameCount(%d) "
               "UpRGBFrameCount(%d). WndWidth(%d) WndHeight(%d) mI420Stretch(%f)",
               window(), yuv_frames_, down_frames_, up_frames_, width, height, double(i420_stretch_.load()));
    yuv_frames_ = down_frames_ = up_frames_ = 0;
    frame_report_ms_ = now;
  }
  lock.unlock();
  if (drawing) {
    monitor_num_ = 36;
    gl_->present();
    watch_.presented();
    pace(draw_start, "DrawMonitor renderFun too long %d.");
  }
  return true;
}

void ZRVirtualLayerRender::push_record_frame() {
  const int64_t start = now_ms();
  SourceEntry* e = max_entry();
  if (e == nullptr || e->flush[0] == draw::kFlushNone || !e->layers[0].valid()) {
    LogWarrning("DrawMonitor Record Input Bitmap is BZ.");
    return;
  }
  // The record lays the layer over the picture at its mix rectangle;
  // without a picture nothing is committed.
  std::shared_ptr<const winrender::I420Picture> shown;
  {
    std::lock_guard frames(frame_mutex_);
    shown = last_frame_;
  }
  if (!shown) {
    // Nothing can be committed yet: the layer is taken with the first
    // picture, and is not copied at its full size meanwhile.
    if (e->flush[0] == draw::kFlushRequested) e->flush[0] = draw::kFlushUploaded;
    LogWarrning("DrawMonitor Record Input Bitmap Ok , But YUV is BZ.");
    return;
  }
  // The mix rectangle is in canvas pixels and the record lays it on the
  // picture: it is taken to picture pixels here, each axis by the pictures'
  // size over the canvas's, and the record's one stretch is then 1, so
  // that the ink lands in the export where the window shows it whatever
  // the two sizes and their shapes are.
  const float sx = yuv_width_ <= 0 || shown->width == 0 ? 1.0f : float(shown->width) / float(yuv_width_);
  const float sy = yuv_height_ <= 0 || shown->height == 0 ? 1.0f : float(shown->height) / float(yuv_height_);
  auto scaled = [](int32_t v, float s) { return static_cast<int32_t>(static_cast<float>(v) * s); };
  RecordFrame layer{};
  layer.mixLeft = scaled(e->info.xPos, sx);
  layer.mixTop = scaled(e->info.yPos, sy);
  layer.mixRight = scaled(e->info.xPos + e->info.dstW, sx);
  layer.mixBottom = scaled(e->info.yPos + e->info.dstH, sy);
  layer.clipLeft = e->info.clipLeft;
  layer.clipTop = e->info.clipTop;
  layer.clipRight = e->info.clipRight;
  layer.clipBottom = e->info.clipBottom;
  draw::ArgbSurface* recorded = &e->layers[0];
  // The part of the picture the layer covers, in picture pixels, as the
  // record reckons it.
  const int cover_w = layer.mixRight - layer.mixLeft;
  const int cover_h = layer.mixBottom - layer.mixTop;
  const draw::PixelRect clip = clip_rect(e->info);
  if (cover_w > 0 && cover_h > 0 && clip.width > 0 && clip.height > 0 &&
      int64_t(cover_w) * cover_h < int64_t(clip.width) * clip.height) {
    // Scaled here as the record would scale it, the layer then lies one to
    // one over the same picture pixels.
    if (record_scaled_.width() != cover_w || record_scaled_.height() != cover_h)
      record_scaled_ = draw::ArgbSurface(cover_w, cover_h);
    if (record_scaled_.valid()) {
      {
        draw::CairoContext cr = draw::make_context(record_scaled_.cairo());
        cairo_set_operator(cr.get(), CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr.get());
      }
      cairo_surface_flush(e->layers[0].cairo());
      draw::draw_scaled(record_scaled_.cairo(), e->layers[0].cairo(), clip,
                        draw::PixelRect{0, 0, cover_w, cover_h});
      cairo_surface_flush(record_scaled_.cairo());
      recorded = &record_scaled_;
      layer.clipLeft = layer.clipTop = layer.clipRight = layer.clipBottom = 0;
    }
  } else if (record_scaled_.valid()) {
    record_scaled_ = draw::ArgbSurface();
  }
  if (recorded->width() != record_layer_width_ || recorded->height() != record_layer_height_) {
    // A copy of another size: the old one goes before the new one is made.
    std::vector<uint8_t>().swap(record_layer_);
    record_layer_width_ = recorded->width();
    record_layer_height_ = recorded->height();
  }
  draw::store_straight_by_tiles(*recorded, &record_layer_, &record_ink_);
  layer.layer = record_layer_.data();
  layer.layerWidth = static_cast<uint16_t>(recorded->width());
  layer.layerHeight = static_cast<uint16_t>(recorded->height());
  if (record_->PushMediaFrame(&layer, kRecordLayer) != 0) {
    LogWarrning("DrawMonitor Record Input Bitmap is BZ.");
    return;
  }
  // Recorded: a layer the window does not show asks for no further pass.
  if (e->flush[0] == draw::kFlushRequested) e->flush[0] = draw::kFlushUploaded;
  RecordFrame picture{};
  picture.picture = shown->y();
  picture.pictureWidth = static_cast<uint16_t>(shown->width);
  picture.pictureHeight = static_cast<uint16_t>(shown->height);
  picture.stretch = 1.0f;
  if (record_->PushMediaFrame(&picture, kRecordPicture) != 0) {
    LogWarrning("DrawMonitor Record Input Bitmap Ok , But YUV is BZ.");
    return;
  }
  record_->CommitFrame();
  const int64_t used = now_ms() - start;
  if (used > 10) LogWarrning("DrawMonitor Record Input Too long Time: %d.", int(used));
}

}  // namespace layerpaint
