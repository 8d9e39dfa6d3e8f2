// ZRWhiteBoardRender: the whiteboard render of BoardPaint.so. It shows one
// annotated board in an X window: each source of the board has two ARGB
// layers (LAYER_DOWN, LAYER_UP) that the drawing engine paints on; the
// render thread uploads the top source's layers to OpenGL and mixes them
// into the window, letterboxed on white (board role) or 1:1 at the top-left
// over a transparent background (capture-send role).
//
// Threads and locks:
// - the owning stream's threads call the IZRMediaRender operations; the
//   annotation engine's drawing thread calls DrawElement and DrawCommand;
//   the capture path calls InputMediaFrame;
// - the render thread (Start to Stop) alone uses OpenGL;
// - layer_mutex_ guards the source list and entries, the board and window
//   geometry, the record object; it is the drawing engine's mutex.
//   snapshot_mutex_ guards the latest captured picture. layer_mutex_ is
//   taken before snapshot_mutex_; neither is recursive;
// - the running, force-repaint flags and the top source id are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "avcore/include/draw_records.h"
#include "avcore/include/zr_media_render.h"
#include "platform/wake_signal.h"
#include "plugin/glx/drawing_thread.h"
#include "plugin/glx/pass_watch.h"
#include "plugin/winrender/picture_file.h"
#include "plugin/drawing/argb_surface.h"
#include "plugin/drawing/builtin_pictures.h"
#include "plugin/drawing/canvas.h"
#include "plugin/drawing/draw_engine.h"
#include "plugin/drawing/draw_host.h"
#include "plugin/snapwriter/snap_writer.h"

namespace boardpaint {

class BoardGl;

// Largest source a layer may have (the texture size).
constexpr int kMaxSourceWidth = 6400;
constexpr int kMaxSourceHeight = 4800;
// Sources a board layout (command 7) may carry.
constexpr int kMaxLayoutSources = 10;

// One source of the board.
struct SourceEntry {
  VirtualLayerInfo info{};
  draw::ArgbSurface layers[2];  // LAYER_DOWN, LAYER_UP; premultiplied
  uint8_t flush[2] = {draw::kFlushRequested, draw::kFlushRequested};
  draw::Smoothing smoothing[2] = {draw::Smoothing::kAntiAlias, draw::Smoothing::kAntiAlias};
  draw::KeptClip kept_clip[2];  // the annotation engine's area repaint
};

// Where a board of `board_w` x `board_h` lies letterboxed in a window of
// `win_w` x `win_h` (integer arithmetic), and window pixels per board pixel.
struct Letterbox {
  GEO_Rect rect{0, 0, 0, 0};
  float stretch = 0;
};
Letterbox letterbox(int win_w, int win_h, int board_w, int board_h);

// Whether one pass of the render thread draws. It draws when the top
// source's layers ask for a flush, when the window asks for a repaint, or
// after `idle_loops` (>= 300) passes in a row that drew nothing. A forced
// repaint (a window event from the annotation engine) gives two repaints:
// each pass counts it in `*forced_count`, the third ends it (clears
// `*force_repaint` and the count) without a repaint of its own.
constexpr int kIdleRepaintLoops = 300;
bool pass_draws(bool flush, bool repaint, int idle_loops, bool* force_repaint, int* forced_count);

class ZRWhiteBoardRender final : public IZRMediaRender, public draw::DrawHost {
 public:
  ZRWhiteBoardRender();
  ~ZRWhiteBoardRender();
  ZRWhiteBoardRender(const ZRWhiteBoardRender&) = delete;
  ZRWhiteBoardRender& operator=(const ZRWhiteBoardRender&) = delete;

  // Chooses the role by the record's size, takes the window and creates the
  // GL context on it: 0, or -1 (logged).
  int InitRender(const VideoRenderCreateParam* param);
  // Stops the thread, frees the entries, stops and destroys the record: 0,
  // or the record's nonzero Stop result (the object must then stay).
  int ReleaseRender();

  // IZRMediaRender.
  int InputNewestMediaFrame(const uint8_t*, int, int64_t, int, int) override { return 0; }
  int InputMediaFrame(const uint8_t*, int, int, int, int16_t, int16_t, int16_t) override { return 0; }
  int InputMediaFrame(const uint8_t* picture, int length, int64_t timestamp, int width,
                      int height) override;
  int InputMediaFrame(const uint8_t* data, int length, int width, int height) override;
  // Starts the render thread and waits for its OpenGL set-up: 0; -1 without
  // a context (InitRender failed) or a thread; kRenderNoOpenGl when the
  // set-up failed (the thread has ended).
  int Start() override;
  int Stop() override;
  void SetAudioTimeStamp(int64_t) override {}
  int SetVideoOrientation(int, int) override { return 0; }
  int SetFrameRate(int) override { return 0; }
  int SetTimePointCallback(TimePointCallback callback, int) override;
  int NotifyStopReceiving(int) override { return 0; }
  int SetVirtualLayerInfo(int width, int height, const VirtualLayerInfo* items, int count) override;
  int DrawElement(DrawElementParam* element) override;
  int DrawCommand(DrawCommandParam* command) override;
  int SetCallback(IZRMediaCallback* sink) override;
  int SetDefaultPicture(int, const char*) override { return 0; }

  // A point into board coordinates: as it is in the capture-send role or
  // with `trans_flag` set; else from window pixels through the letterbox.
  // 0, or -1 when it falls outside the board (`out` is written anyway).
  int translatePoint_Lock(int trans_flag, GEO_Point in, GEO_Point* out);

  // The annotation queries (answers as DrawCommand gives them).
  int CollisionDetect(DrawCommandParam& c);
  int CheckSelectObject(DrawCommandParam& c);
  int BoundCheck(DrawCommandParam& c);
  int CoordTranslate(DrawCommandParam& c);
  int SyncSourceGeo(DrawCommandParam& c);

  // State for tests and the render thread.
  draw::BoardRole role() override { return role_; }
  GEO_Rect real_rect();
  float show_stretch();
  int top_source_id() const { return top_source_id_.load(); }
  bool force_repaint() const { return force_repaint_.load(); }
  // A copy of a layer of the source's entry as straight ARGB; false
  // without one.
  bool layer_pixels(int source_id, int layer_pos, std::vector<uint8_t>* argb, int* width,
                    int* height);
  uint8_t flush_flag(int source_id, int layer_pos);

  // Asks the render thread for a fresh look at everything (see
  // glx::PassWatch): the ticket to wait for.
  uint64_t request_look() {
    const uint64_t ticket = watch_.request();
    wake_.signal();
    return ticket;
  }
  glx::PassWatch& pass_watch() { return watch_; }

  // draw::DrawHost.
  draw::RenderKind kind() const override { return draw::RenderKind::kWhiteBoard; }
  std::mutex& drawing_mutex() override { return layer_mutex_; }
  bool find_layer(int source_id, int layer_pos, draw::LayerTarget* out) override;
  bool first_layer(int layer_pos, draw::LayerTarget* out) override;
  int first_source_id() override;
  int calc_source_id(GEO_Point) override { return -1; }
  bool trans_coord(int, GEO_Point, GEO_Point*) override { return false; }
  int window_width() override;
  float i420_stretch() override { return 0; }
  const void* window() override { return reinterpret_cast<const void*>(hwnd_); }
  int board_width() override { return board_width_; }
  int board_height() override { return board_height_; }
  uint32_t clear_color() override { return clear_color_; }
  cairo_surface_t* background() override { return background_.valid() ? background_.cairo() : nullptr; }
  GEO_Rect* background_crop() override { return &bg_rect_; }

 private:
  using EntryList = std::vector<std::unique_ptr<SourceEntry>>;

  static constexpr int kMaxBackgroundSide = 4096;
  static winrender::PictureLimits background_limits();
  // With layer_mutex_ held.
  SourceEntry* find_entry(int source_id);
  std::unique_ptr<SourceEntry> create_entry(const VirtualLayerInfo& item);
  std::unique_ptr<SourceEntry> adapt_layer_size(const SourceEntry& old, const VirtualLayerInfo& item);
  bool erase_entry(int source_id);
  bool fill_target(SourceEntry& e, int layer_pos, draw::LayerTarget* out);
  void calc_real_rect();
  int translate_locked(int trans_flag, GEO_Point in, GEO_Point* out);

  int board_layout(const DrawCommandParam& c);
  int snapshot(const DrawCommandParam& c);
  int set_background(const DrawCommandParam& c);

  // Render thread.
  // Tells Start through `set_up_done` whether init_gl worked.
  void render_loop(const glx::SetUpDone& set_up_done);
  bool init_gl();
  // `record_tick`: the pass follows the record's refresh, which is no
  // pass without data.
  bool draw_pass(int width, int height, bool repaint, bool record_tick);
  // Hands the record the layer (converted afresh when `fresh`, else the
  // copy of the last hand-over) and, outside the board role, the snapshot
  // picture, and commits; whether it was committed. layer_mutex_ held.
  bool feed_record(const SourceEntry& e, bool fresh);
  // The record's refresh of a still board: the record hands its last
  // picture again, or, when a new captured picture came (capture-send role)
  // or it has none, the board is fed anew.
  void refeed_record();
  int push_record_frame(const SourceEntry& e, int kind, bool fresh);  // layer_mutex_ held

  uint64_t hwnd_ = 0;
  std::unique_ptr<BoardGl> gl_;
  draw::PictureTable pictures_;
  draw::DrawEngine engine_;

  std::mutex layer_mutex_;
  EntryList entries_;             // sorted by order, ascending
  draw::BoardRole role_ = draw::BoardRole::kBoard;
  uint32_t clear_color_ = 0xFF000000u;
  int board_width_ = 0;           // layer_mutex_
  int board_height_ = 0;
  // Written under layer_mutex_ by the render thread; read by the drawing
  // engine, which asks for it while it holds that mutex.
  std::atomic<int> win_width_{0};
  std::atomic<int> win_height_{0};
  GEO_Rect real_rect_{0, 0, 0, 0};  // layer_mutex_
  float show_stretch_ = 0;          // layer_mutex_
  std::unique_ptr<IZRRecord, void (*)(IZRRecord*)> record_{nullptr, &DestroyRecord};
  bool is_record_ = false;          // layer_mutex_
  std::vector<uint8_t> record_layer_;  // render thread's scratch, layer_mutex_

  // The background picture of command 10 (drawing thread only) and its crop.
  draw::ArgbSurface background_;
  GEO_Rect bg_rect_{0, 0, 0, 0};

  std::mutex snapshot_mutex_;
  std::vector<uint8_t> snapshot_;   // latest I420 picture; snapshot_mutex_
  int snapshot_width_ = 0;
  int snapshot_height_ = 0;
  uint64_t snapshot_count_ = 0;     // pictures taken; snapshot_mutex_
  uint64_t recorded_snapshot_ = 0;  // snapshot_count_ last fed to the record; snapshot_mutex_

  std::atomic<int> top_source_id_{-1};
  // Wakes the render thread: flushes, commands, layouts, record changes
  // and Stop signal it.
  plat::WakeSignal wake_;
  glx::PassWatch watch_;
  std::atomic<bool> running_{false};
  std::atomic<bool> force_repaint_{false};
  std::atomic<int> monitor_num_{0};
  std::thread thread_;

  // Render thread only.
  int idle_wait_ms_ = -1;  // how long an idle pass may sleep (-1: until woken)
  int repaint_count_ = 0;
  int idle_loops_ = 0;
  int hidden_loops_ = 0;
  int64_t period_ms_ = 25;
  int64_t report_ms_ = 0;
  int frames_ = 0, up_frames_ = 0, down_frames_ = 0;
};

}  // namespace boardpaint
