// The render thread of the whiteboard render: watches the window, uploads
// the top source's layers when a flush was asked for, mixes them into the
// window (letterboxed on white, or 1:1 at the top-left), feeds the record
// object and presents, at most one frame a period. With nothing to draw it
// sleeps until a flush, a command, a layout or a window event wakes it.
#include <chrono>
#include <thread>

#include "avcore/tracelog/trace_log.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "plugin/glx/drawing_thread.h"
#include "plugin/boardpaint/board_gl.h"
#include "plugin/boardpaint/board_render.h"

namespace boardpaint {

namespace {

int64_t now_ms() { return static_cast<int64_t>(plat::monotonic_ms()); }
void pause_ms(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A window that cannot be drawn is looked at again after its next event,
// or after this long at the latest (a drawable that could not be made).
constexpr int kHiddenRecheckMs = 200;
// While a record is fed, a still board's last recorded picture is handed
// to it again this often, so that an export keeps receiving pictures; the
// board is neither drawn, uploaded nor converted again for it.
constexpr int kIdleRecordRefreshMs = 300;

}  // namespace

int ZRWhiteBoardRender::Start() {
  if (running_) {
    LogMessage("ZRWhiteBoardRender::Start Thread already Running.");
    return 0;
  }
  if (!gl_) return -1;
  if (thread_.joinable()) thread_.join();  // a thread that ended on its own
  running_ = true;
  // The render thread makes the context current and builds its program:
  // Start answers once it knows whether that worked.
  switch (glx::start_drawing_thread(thread_, [this](const glx::SetUpDone& done) { render_loop(done); })) {
    case glx::DrawingStart::kRunning:
      return 0;
    case glx::DrawingStart::kNoThread:
      running_ = false;
      LogError("ZRWhiteBoardRender Start Thread CreateThread failed.");
      return -1;
    case glx::DrawingStart::kSetUpFailed:
      break;
  }
  running_ = false;
  LogError("ZRWhiteBoardRender Start OpenGL set-up failed on the render thread. HWND(%p)", window());
  return kRenderNoOpenGl;
}

int ZRWhiteBoardRender::Stop() {
  if (!running_ && !thread_.joinable()) {
    LogMessage("ZRWhiteBoardRender::Stop Thread already Stoped.");
    return 0;
  }
  LogMessage("ZRWhiteBoardRender::Stop MonitorNum(%d).", monitor_num_.load());
  running_ = false;
  wake_.signal();
  if (thread_.joinable()) thread_.join();
  return 0;
}

bool ZRWhiteBoardRender::init_gl() {
  // Start waits for this set-up: the retry ends after a few tries or when
  // the render is stopped.
  const bool current = glx::make_current_for_set_up(
      [this] { return gl_->make_current(); }, glx::kSetUpMakeCurrentTries, [this] { return bool(running_); },
      [this] {
        LogError("[ZRWhiteBoardRender]: GLRenderFrameFun wglMakeCurrent mRenderDc m_Hglrc failed. try again. "
                 "errorCodec:%d HWND(%p)", 0, window());
      });
  if (!current) return false;
  if (!gl_->init_gl()) {
    LogError("[ZRWhiteBoardRender]: InitRender gl_initialize Failed.");
    return false;
  }
  return true;
}

void ZRWhiteBoardRender::render_loop(const glx::SetUpDone& set_up_done) {
  plat::set_current_thread_name("BoardPaint");
  LogMessage("DrawMonitor ZRWhiteBoardRender renderFun Entry. Hwnd(%p)", window());
  report_ms_ = now_ms();
  period_ms_ = 25;
  monitor_num_ = 0;
  repaint_count_ = idle_loops_ = hidden_loops_ = 0;
  if (!init_gl()) {
    gl_->release_gl();
    set_up_done(false);
    LogError("APIMonitor renderFun init_gl failed.");
    return;
  }
  set_up_done(true);
  bool record_tick = false;  // the last wait ended for the record's refresh
  while (running_) {
    const uint64_t seen = watch_.pass_begins();
    monitor_num_ = 1;
    if (!gl_->is_current()) {
      LogError("DrawMonitor renderFun wglGetCurrentContext failed, Hwnd(%p)", window());
      gl_->make_current();
      pause_ms(2);
      continue;
    }
    monitor_num_ = 3;
    BoardGl::WindowState ws = gl_->poll_window();
    bool repaint = ws.changed;  // X keeps no pixels: an exposure is redrawn
    {
      std::lock_guard lock(layer_mutex_);
      if (ws.width != win_width_ || ws.height != win_height_) {
        win_width_ = ws.width;
        win_height_ = ws.height;
        calc_real_rect();
        repaint = true;
        LogMessage("DrawMonitor renderFun: Get HWND(%p) Size Width(%d), Height(%d).", window(), ws.width,
                   ws.height);
      }
    }
    monitor_num_ = 4;
    if (ws.width == 0 || ws.height == 0 || !ws.visible || !gl_->begin_frame()) {
      if (++hidden_loops_ % 10 == 0) {
        LogWarrning("DrawMonitor renderFun : error mHwnd[%p], mWindowWidth[%d], mWindowHeight[%d],"
                    "IsWindowVisible(mHwnd)[%d]",
                    window(), ws.width, ws.height, int(ws.visible));
      }
      watch_.going_idle(seen);
      gl_->wait_for_work(wake_, kHiddenRecheckMs);
      continue;
    }
    monitor_num_ = 5;
    if (!draw_pass(ws.width, ws.height, repaint, record_tick)) {
      watch_.going_idle(seen);
      const int wait_ms = idle_wait_ms_;
      record_tick = gl_->wait_for_work(wake_, wait_ms) == plat::WakeSignal::Woken::kTimeout && wait_ms >= 0;
      if (record_tick) refeed_record();
    } else {
      record_tick = false;
    }
    const int64_t now = now_ms();
    if (now - report_ms_ > 1000) {
      GEO_Rect r = real_rect();
      LogMessage("DrawMonitor renderFun Hwnd(%p)  FrameCount(%d) UpCount(%d) DwnCount(%d) "
                 "RealRect(L%d T%d R%d B%d) Wnd(W%d H%d) mStrecth(%f)",
                 window(), frames_, up_frames_, down_frames_, r.left, r.top, r.right, r.bottom, ws.width,
                 ws.height, double(show_stretch()));
      frames_ = up_frames_ = down_frames_ = 0;
      report_ms_ = now;
    }
  }
  gl_->release_gl();
  monitor_num_ = 0;
  LogMessage("DrawMonitor ZRWhiteBoardRender RenderFun Exit.");
}

// `repaint` asks for a frame even without a flush. False when nothing was
// drawn, with idle_wait_ms_ set to how long the thread may sleep.
bool ZRWhiteBoardRender::draw_pass(int width, int height, bool repaint, bool record_tick) {
  std::unique_lock lock(layer_mutex_);
  const int64_t start = now_ms();
  idle_wait_ms_ = is_record_ ? kIdleRecordRefreshMs : -1;
  if (entries_.empty()) return false;
  SourceEntry& e = *entries_.back();
  const bool flush = e.flush[0] == draw::kFlushRequested || e.flush[1] == draw::kFlushRequested;
  monitor_num_ = 6;
  if (idle_loops_ >= kIdleRepaintLoops)
    LogMessage("DrawMonitor Too Long Time Force Flush. _ignoreNum: %d.", idle_loops_);
  bool force = force_repaint_;
  const bool forced = force;
  const bool draws = pass_draws(flush, repaint, idle_loops_, &force, &repaint_count_);
  if (forced) {
    LogMessage("DrawMonitor Wnd Flush force repaint. Cnt: %d", repaint_count_);
    if (!force) force_repaint_ = false;
  }
  repaint = repaint || forced || idle_loops_ >= kIdleRepaintLoops;
  monitor_num_ = 8;
  if (!draws) {
    if (!record_tick) ++idle_loops_;  // the record's refresh is no pass without data
    return false;
  }
  gl_->clear_view(0, 0, width, height, 0, 0, 0, 1);
  monitor_num_ = 9;
  if (role_ == draw::BoardRole::kBoard) {
    calc_real_rect();
    const GEO_Rect& r = real_rect_;
    // GL counts rows from the bottom.
    gl_->clear_view(r.left, height - r.bottom, r.right - r.left, r.bottom - r.top, 1, 1, 1, 1);
    monitor_num_ = 11;
    if (feed_record(e, true)) period_ms_ = 20;
    monitor_num_ = 13;
  } else {
    show_stretch_ = 1;
    gl_->clear_view(0, 0, width, height, 0, 0, 0, 0);
    gl_->viewport(0, height - e.info.srcH, e.info.srcW, e.info.srcH);
    feed_record(e, true);
  }
  monitor_num_ = 14;
  for (int layer = 0; layer < 2; ++layer) {
    // An empty source (no pixels yet) is shown blank once: its request is
    // answered by that pass, or it would ask for the same blank pass for
    // ever. Its layers, once it has pixels, come with requests of their own.
    if (!e.layers[layer].valid()) {
      if (e.flush[layer] == draw::kFlushRequested) e.flush[layer] = draw::kFlushUploaded;
      continue;
    }
    if (e.flush[layer] != draw::kFlushRequested && !repaint) continue;
    cairo_surface_flush(e.layers[layer].cairo());
    gl_->upload_layer(layer, e.layers[layer].pixels(), e.layers[layer].stride(), e.layers[layer].width(),
                      e.layers[layer].height());
    if (e.flush[layer] == draw::kFlushRequested) {
      e.flush[layer] = draw::kFlushUploaded;
      ++(layer == 0 ? down_frames_ : up_frames_);
    }
  }
  monitor_num_ = 16;
  const bool has_pixels = e.layers[0].valid();
  lock.unlock();
  ++frames_;
  if (has_pixels) gl_->draw();
  monitor_num_ = 18;
  gl_->present();
  watch_.presented();
  idle_loops_ = 0;
  const int64_t used = now_ms() - start;
  if (used < period_ms_) {
    pause_ms(period_ms_ - used);
  } else {
    LogWarrning("DrawMonitor RenderThread UseTime %d.", int(used));
  }
  return true;
}

bool ZRWhiteBoardRender::feed_record(const SourceEntry& e, bool fresh) {
  if (role_ == draw::BoardRole::kBoard) {
    if (!record_ || push_record_frame(e, kRecordLayer, fresh) != 0) return false;
    // A record taken off keeps its object; a commit into it then would
    // hand its next run the buffer of an old push before the board as it is.
    if (is_record_) record_->CommitFrame();
    return true;
  }
  const int64_t t = now_ms();
  bool fed = false;
  if (push_record_frame(e, kRecordLayer, fresh) != 0) {
    LogWarrning("DrawMonitor Record Input Bitmap is BZ.");
  } else {
    std::lock_guard frames(snapshot_mutex_);
    if (!snapshot_.empty() && is_record_) {
      RecordFrame picture{};
      picture.picture = snapshot_.data();
      picture.pictureWidth = static_cast<uint16_t>(snapshot_width_);
      picture.pictureHeight = static_cast<uint16_t>(snapshot_height_);
      picture.stretch = 1.0f;
      if (!record_ || record_->PushMediaFrame(&picture, kRecordPicture) != 0) {
        LogWarrning("DrawMonitor Record Input Bitmap Ok , But YUV is BZ.");
      } else {
        record_->CommitFrame();
        recorded_snapshot_ = snapshot_count_;
        fed = true;
      }
    }
  }
  const int64_t used = now_ms() - t;
  if (used > 10) LogWarrning("DrawMonitor Record Input Too long Time: %d.", int(used));
  return fed;
}

void ZRWhiteBoardRender::refeed_record() {
  std::lock_guard lock(layer_mutex_);
  if (!is_record_ || !record_ || entries_.empty()) return;
  const SourceEntry& e = *entries_.back();
  // Nothing drew since the last hand-over, so the layer is what was
  // recorded; unless a new captured picture goes under it, the record's own
  // last picture serves as it is. A layer cleared since is not recorded.
  const bool new_picture = [&] {
    if (role_ == draw::BoardRole::kBoard) return false;
    std::lock_guard frames(snapshot_mutex_);
    return snapshot_count_ != recorded_snapshot_;
  }();
  if (e.flush[0] == draw::kFlushNone || !e.layers[0].valid()) return;
  if (!new_picture && record_->RepeatLastFrame() == 0) return;
  feed_record(e, false);
}

int ZRWhiteBoardRender::push_record_frame(const SourceEntry& e, int kind, bool fresh) {
  if (!is_record_) return 0;
  if (!record_) return -1;
  // A layer cleared and not flushed since is not recorded.
  if (kind != kRecordLayer || e.flush[0] == draw::kFlushNone || !e.layers[0].valid()) return -1;
  // The record library takes straight alpha; a copy kept from the last
  // hand-over serves again while the layer has not changed.
  draw::ArgbSurface& down = const_cast<draw::ArgbSurface&>(e.layers[0]);
  const size_t bytes = size_t(down.width()) * down.height() * 4;
  if (fresh || record_layer_.size() != bytes) {
    cairo_surface_flush(down.cairo());
    record_layer_.resize(bytes);
    down.store_straight(record_layer_.data(), down.width() * 4);
  }
  RecordFrame layer{};
  layer.layer = record_layer_.data();
  layer.layerWidth = static_cast<uint16_t>(down.width());
  layer.layerHeight = static_cast<uint16_t>(down.height());
  layer.mixLeft = e.info.xPos;
  layer.mixTop = e.info.yPos;
  layer.mixRight = e.info.xPos + e.info.dstW;
  layer.mixBottom = e.info.yPos + e.info.dstH;
  layer.clipLeft = e.info.clipLeft;
  layer.clipTop = e.info.clipTop;
  layer.clipRight = e.info.clipRight;
  layer.clipBottom = e.info.clipBottom;
  return record_->PushMediaFrame(&layer, kRecordLayer) == 0 ? 0 : -1;
}

}  // namespace boardpaint
