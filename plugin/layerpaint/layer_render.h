// ZRVirtualLayerRender: the virtual-layer render of LayerPaint.so. It shows
// the composed picture of a shared-document stream in one X window: the
// I420 canvas (the decoded stream picture) and, for each source inside it,
// two transparent annotation layers (LAYER_DOWN, LAYER_UP) that the drawing
// engine paints on. The composition is described by SetVirtualLayerInfo;
// pictures are queued by InputMediaFrame; one render thread composes with
// OpenGL at most every 25 ms and, while a record sink is set, hands each
// composed frame to a SnapWriter record object. With nothing new (no
// picture, flush, command, layout or window event) the thread sleeps.
//
// Threads and locks:
// - the framework's stream threads call the IZRMediaRender operations; the
//   annotation engine's drawing thread calls DrawElement and DrawCommand;
// - the render thread (Start to Stop) alone uses OpenGL;
// - render_mutex_ guards the source entries, the canvas placement, the
//   render mode and the record object; it is the drawing engine's mutex.
//   frame_mutex_ guards the frame queue, the pool and the last frame;
//   default_mutex_ the default pictures. render_mutex_ is taken before
//   frame_mutex_; none is recursive;
// - the running flag, the picture state and the force-repaint and
//   frame-arrived flags are atomics read by the render thread unlocked.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "avcore/include/draw_records.h"
#include "avcore/include/zr_media_render.h"
#include "platform/wake_signal.h"
#include "plugin/drawing/argb_surface.h"
#include "plugin/drawing/builtin_pictures.h"
#include "plugin/drawing/canvas.h"
#include "plugin/drawing/draw_engine.h"
#include "plugin/drawing/draw_host.h"
#include "plugin/drawing/ink_tiles.h"
#include "plugin/glx/drawing_thread.h"
#include "plugin/glx/pass_watch.h"
#include "plugin/layerpaint/composition.h"
#include "plugin/snapwriter/snap_writer.h"
#include "plugin/winrender/frame_queue.h"

namespace layerpaint {

class LayerGl;

// One source of the composed picture.
struct SourceEntry {
  VirtualLayerInfo info{};
  draw::ArgbSurface layers[2];  // LAYER_DOWN, LAYER_UP; srcW x srcH, premultiplied
  uint8_t flush[2] = {draw::kFlushNone, draw::kFlushNone};
  draw::Smoothing smoothing[2] = {draw::Smoothing::kAntiAlias, draw::Smoothing::kAntiAlias};
  draw::KeptClip kept_clip[2];  // the annotation engine's area repaint
  float stretch = 0;   // source pixels per destination pixel
  GEO_Rect window{};   // where its fitted picture lies in the window
};

class ZRVirtualLayerRender final : public IZRMediaRender, public draw::DrawHost {
 public:
  ZRVirtualLayerRender();
  ~ZRVirtualLayerRender();
  ZRVirtualLayerRender(const ZRVirtualLayerRender&) = delete;
  ZRVirtualLayerRender& operator=(const ZRVirtualLayerRender&) = delete;

  // Takes the window and creates the GL context on it: 0, or -1 for a bad
  // record, no window, a bad size or a context that cannot be made (what
  // was taken is released by ReleaseRender).
  int InitRender(const VideoRenderCreateParam* param);
  // Stops the render thread if it still runs, then frees the source
  // entries and the context; 0.
  int ReleaseRender();

  // IZRMediaRender.
  int InputNewestMediaFrame(const uint8_t* picture, int length, int64_t timestamp, int width,
                            int height) override;
  int InputMediaFrame(const uint8_t* picture, int length, int width, int height,
                      int16_t cursorShape, int16_t cursorX, int16_t cursorY) override;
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
  int SetTimePointCallback(TimePointCallback, int) override { return 0; }
  int NotifyStopReceiving(int reason) override;
  int SetVirtualLayerInfo(int streamWidth, int streamHeight, const VirtualLayerInfo* items,
                          int count) override;
  int DrawElement(DrawElementParam* element) override;
  int DrawCommand(DrawCommandParam* command) override;
  int SetCallback(IZRMediaCallback* sink) override;
  int SetDefaultPicture(int index, const char* path) override;

  // The annotation queries (answers as DrawCommand gives them).
  int CollisionDetect(DrawCommandParam& c);
  int CheckSelectObject(DrawCommandParam& c);
  int BoundCheck(DrawCommandParam& c);
  int CoordTranslate(DrawCommandParam& c);
  int SyncSourceGeo(DrawCommandParam& c);
  // A window point to the source under it: `mode` < 0 the topmost RGBA
  // source (bounds included; reaching the canvas ends the search), else
  // only source `mode`, strictly inside. -1 when none.
  int CalcuSourceID(GEO_Point p, int mode);
  // A window point in the pixels of source `id`: 0, or -1 with (-1, -1).
  int TransCoord(int id, GEO_Point p, GEO_Point* out);

  // Asks the render thread for a fresh look at everything (see
  // glx::PassWatch): the ticket to wait for.
  uint64_t request_look() {
    const uint64_t ticket = watch_.request();
    wake_.signal();
    return ticket;
  }
  glx::PassWatch& pass_watch() { return watch_; }

  // draw::DrawHost.
  draw::RenderKind kind() const override { return draw::RenderKind::kVirtualLayer; }
  std::mutex& drawing_mutex() override { return render_mutex_; }
  bool find_layer(int source_id, int layer_pos, draw::LayerTarget* out) override;
  bool first_layer(int layer_pos, draw::LayerTarget* out) override;
  int first_source_id() override;
  int calc_source_id(GEO_Point p) override;
  bool trans_coord(int source_id, GEO_Point p, GEO_Point* out) override;
  int window_width() override { return window_width_.load(); }
  float i420_stretch() override;
  const void* window() override { return reinterpret_cast<const void*>(hwnd_); }
  draw::BoardRole role() override { return draw::BoardRole::kProc; }
  int board_width() override { return 0; }
  int board_height() override { return 0; }
  uint32_t clear_color() override { return 0; }
  cairo_surface_t* background() override { return nullptr; }
  GEO_Rect* background_crop() override { return &unused_crop_; }

 private:
  using EntryList = std::vector<std::unique_ptr<SourceEntry>>;

  // With render_mutex_ held.
  SourceEntry* find_entry(int source_id);
  SourceEntry* max_entry();        // entry of show_max_id_, or the first
  SourceEntry* canvas_entry();     // the first I420 entry, or null
  std::unique_ptr<SourceEntry> create_node(const VirtualLayerInfo& item);
  std::unique_ptr<SourceEntry> adapt_layer_size(const SourceEntry& old, const VirtualLayerInfo& item);
  bool destroy_node(int source_id);
  void place_entry(SourceEntry& e);  // fit and window rectangle
  void relayout();
  void flatten_layers();
  bool fill_target(SourceEntry& e, int layer_pos, draw::LayerTarget* out);
  int snapshot(const DrawCommandParam& c);

  // Render thread.
  // Tells Start through `set_up_done` whether init_gl worked.
  void render_loop(const glx::SetUpDone& set_up_done);
  bool init_gl();
  // Each pass says whether it did anything; a pass that did not is
  // followed by a wait for work.
  bool live_pass(int width, int height, int64_t draw_start);
  bool default_pass(int width, int height, bool exposed);
  // What the next live pass has to show (0 nothing new, else as the pass
  // takes it); render_mutex_ held.
  int flush_decision();
  void push_record_frame();  // render_mutex_ held

  // Set by InitRender.
  uint64_t hwnd_ = 0;
  std::unique_ptr<LayerGl> gl_;

  draw::PictureTable pictures_;
  draw::DrawEngine engine_;

  std::mutex render_mutex_;
  EntryList entries_;                 // sorted by order; guarded by render_mutex_
  int yuv_width_ = 0;                 // canvas size; render_mutex_
  int yuv_height_ = 0;
  int offset_x_ = 0;                  // canvas offset in the window; render_mutex_
  int offset_y_ = 0;
  // Written under render_mutex_; read without it by the drawing engine,
  // which asks for it while it holds that mutex.
  std::atomic<float> i420_stretch_{0};
  int show_max_id_ = -1;              // render_mutex_
  int aspx_ = 0;                      // render_mutex_
  int aspy_ = 0;
  std::unique_ptr<IZRRecord, void (*)(IZRRecord*)> record_{nullptr, &DestroyRecord};  // render_mutex_
  bool is_record_ = false;            // render_mutex_
  // The render thread's straight copy of the recorded layer, under
  // render_mutex_, and the tiles of it that hold ink: each recorded pass
  // converts only the tiles that hold ink now or held it at the last one.
  // A layer larger than the part of the record's picture it covers is
  // first scaled to that part (record_scaled_, premultiplied): the record
  // keeps its copies at the size it records, not at the source's.
  std::vector<uint8_t> record_layer_;
  int record_layer_width_ = 0;
  int record_layer_height_ = 0;
  draw::InkTiles record_ink_;
  draw::ArgbSurface record_scaled_;

  std::atomic<int> window_width_{0};
  std::atomic<int> window_height_{0};

  // The frame queue has its own lock, taken inside frame_mutex_.
  std::mutex frame_mutex_;
  winrender::FrameQueue queue_{0, 0};
  std::shared_ptr<const winrender::I420Picture> last_frame_;  // frame_mutex_
  bool layout_set_ = false;                         // frame_mutex_
  int stream_width_ = 0;                            // frame_mutex_
  int stream_height_ = 0;
  int in_use_count_ = 0;                            // frame_mutex_
  int discard_count_ = 0;
  int64_t count_report_ms_ = 0;

  struct DefaultPicture {
    std::vector<uint8_t> i420;
    int width = 0;
    int height = 0;
  };
  std::mutex default_mutex_;
  std::map<int, std::shared_ptr<const DefaultPicture>> defaults_;  // default_mutex_

  // Wakes the render thread: pictures, flushes, commands, layouts, default
  // pictures, state changes and Stop signal it.
  plat::WakeSignal wake_;
  glx::PassWatch watch_;
  std::atomic<bool> running_{false};
  std::atomic<int> picture_state_{0};       // < 0 live; else the default picture's index
  std::atomic<int> default_generation_{0};  // counts SetDefaultPicture changes
  std::atomic<bool> force_repaint_{false};
  std::atomic<bool> frame_arrived_{false};
  std::atomic<int> monitor_num_{0};
  std::thread thread_;

  // Render thread only.
  struct DefaultDrawn {
    int state = -1;  // no default picture drawn
    int generation = 0;
    int width = 0;
    int height = 0;
    bool operator==(const DefaultDrawn&) const = default;
  };
  DefaultDrawn default_drawn_;
  int force_passes_ = 0;
  int idle_passes_ = 0;
  int hidden_passes_ = 0;
  int64_t frame_report_ms_ = 0;
  int yuv_frames_ = 0, down_frames_ = 0, up_frames_ = 0;

  GEO_Rect unused_crop_{0, 0, 0, 0};
};

}  // namespace layerpaint
