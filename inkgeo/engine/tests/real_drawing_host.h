// Test helper, header only: the fake media framework drawing through the
// real drawing engine, and a live board over it. OneSourceHost is one
// source of the virtual-layer render at 1:1, its two layers real Cairo
// surfaces; RealDrawing owns a host and a draw::DrawEngine over it for
// each of the stream's renders (one or two) and, once installed, hands
// every draw record and clear or clip command of that source to the
// engine of the render it was meant for;
// StartLiveBoard sets the fake's board stream up with it and starts an
// annotation engine on that board as its sharer.
//
// Threads: the hooks run on whatever thread the annotation engine draws
// from (the caller's or its draw thread), inside the fake's lock; the
// drawing engine takes the host's drawing mutex itself. Construct,
// install, read pixels and destroy on the test's own thread while nothing
// draws: after the annotation engine's UnInit, or before its Init.
#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "inkgeo/engine/mouse_action_listen.h"
#include "inkgeo/testing/fake_avcore.h"
#include "plugin/drawing/argb_surface.h"
#include "plugin/drawing/builtin_pictures.h"
#include "plugin/drawing/draw_engine.h"
#include "plugin/drawing/draw_host.h"

namespace inkgeo::testing {

// A command written out as the bytes of its packet.
template <class Cmd>
std::vector<uint8_t> Written(const Cmd& c) {
  std::vector<uint8_t> out(static_cast<size_t>(c.GetSerlizeLen()));
  c.Serlize(out.data(), static_cast<int32_t>(out.size()));
  return out;
}

// What a render's clear leaves: a transparent layer, or, as the player's
// renders do, an opaque one with the background picture it was sent.
enum class Backdrop { kTransparent, kPicture };

// One source of the virtual-layer render (or, with `kind`, the
// whiteboard's), both layers real surfaces.
class OneSourceHost : public draw::DrawHost {
 public:
  // `keepsClip` false: the layers keep no clip, as a render that keeps
  // none, and the annotation engine repaints areas without one.
  // `backdrop` kPicture: the layers start white, a clear paints white or
  // the picture taken by TakePicture.
  OneSourceHost(int32_t source, int32_t width, int32_t height, bool keepsClip = true,
                draw::RenderKind kind = draw::RenderKind::kVirtualLayer,
                Backdrop backdrop = Backdrop::kTransparent)
      : kind_(kind),
        source_(source),
        width_(width),
        height_(height),
        keepsClip_(keepsClip),
        backdrop_(backdrop),
        layers_{draw::ArgbSurface(width, height), draw::ArgbSurface(width, height)} {
    if (backdrop_ == Backdrop::kPicture) MakeAnew();
  }
  draw::RenderKind kind() const override { return kind_; }
  std::mutex& drawing_mutex() override { return mutex_; }
  bool find_layer(int source_id, int layer_pos, draw::LayerTarget* out) override {
    return source_id == source_ && first_layer(layer_pos, out);
  }
  bool first_layer(int layer_pos, draw::LayerTarget* out) override {
    if (layer_pos != 0 && layer_pos != 1) return false;
    out->source_id = source_;
    out->surface = layers_[layer_pos].cairo();
    out->flush_flag = &flush_[layer_pos];
    out->smoothing = &smoothing_[layer_pos];
    out->kept_clip = keepsClip_ ? &kept_clip_[layer_pos] : nullptr;
    out->width = width_;
    out->height = height_;
    return true;
  }
  int first_source_id() override { return source_; }
  int calc_source_id(GEO_Point) override { return source_; }
  bool trans_coord(int, GEO_Point p, GEO_Point* out) override {
    *out = p;
    return true;
  }
  int window_width() override { return width_; }
  float i420_stretch() override { return 1.0f; }
  const void* window() override { return this; }
  draw::BoardRole role() override { return draw::BoardRole::kBoard; }
  int board_width() override { return width_; }
  int board_height() override { return height_; }
  uint32_t clear_color() override { return backdrop_ == Backdrop::kPicture ? 0xFFFFFFFF : 0x00FFFFFF; }
  cairo_surface_t* background() override { return picture_ ? picture_->cairo() : nullptr; }
  GEO_Rect* background_crop() override { return &crop_; }

  Backdrop backdrop() const { return backdrop_; }
  // Takes a gradient over the whole layer as the background picture: any
  // clear that is not the picture's shows.
  void TakePicture() {
    picture_ = std::make_unique<draw::ArgbSurface>(width_, height_);
    for (int y = 0; y < height_; ++y) {
      auto* row = reinterpret_cast<uint32_t*>(picture_->pixels() + static_cast<size_t>(picture_->stride()) * y);
      for (int x = 0; x < width_; ++x)
        row[x] = 0xFF000000u | static_cast<uint32_t>((x * 7) & 0xff) << 16 | static_cast<uint32_t>((y * 5) & 0xff) << 8 |
                 0x40u;
    }
    cairo_surface_mark_dirty(picture_->cairo());
    crop_ = {0, 0, 0, 0};
  }
  // The render made anew: no picture, no kept clip, both layers white.
  void MakeAnew() {
    picture_.reset();
    for (auto& layer : layers_) {
      cairo_t* cr = cairo_create(layer.cairo());
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      cairo_set_source_rgba(cr, 1, 1, 1, 1);
      cairo_paint(cr);
      cairo_destroy(cr);
    }
    kept_clip_[0] = draw::KeptClip{};
    kept_clip_[1] = draw::KeptClip{};
  }

  // The bytes of layer `layer` (0 or 1).
  std::vector<uint8_t> pixels(int layer) {
    draw::ArgbSurface& s = layers_[layer];
    cairo_surface_flush(s.cairo());
    const uint8_t* p = s.pixels();
    return {p, p + static_cast<size_t>(s.stride()) * static_cast<size_t>(s.height())};
  }

 private:
  const draw::RenderKind kind_;
  const int32_t source_;
  const int32_t width_, height_;
  const bool keepsClip_;
  const Backdrop backdrop_;
  std::mutex mutex_;
  draw::ArgbSurface layers_[2];
  uint8_t flush_[2] = {draw::kFlushNone, draw::kFlushNone};
  draw::Smoothing smoothing_[2] = {draw::Smoothing::kAntiAlias, draw::Smoothing::kAntiAlias};
  draw::KeptClip kept_clip_[2];
  GEO_Rect crop_{0, 0, 0, 0};
  std::unique_ptr<draw::ArgbSurface> picture_;
};

// The fake media framework drawing through the real engine, one host and
// engine for each of `renders` renders (1 or 2). Laser points go to the
// engine only where `laser` is set; otherwise the fake records them as it
// does without a hook. With Backdrop::kPicture a render takes the picture
// of a background command whose file can be read.
class RealDrawing {
 public:
  RealDrawing(int32_t source, int32_t width, int32_t height, bool laser, bool keepsClip = true,
              draw::RenderKind kind = draw::RenderKind::kVirtualLayer,
              Backdrop backdrop = Backdrop::kTransparent, int renders = 1)
      : source_(source), laser_(laser) {
    for (int r = 0; r < renders; ++r)
      renders_.push_back(std::make_unique<Render>(source, width, height, keepsClip, kind, backdrop));
  }
  RealDrawing(const RealDrawing&) = delete;
  RealDrawing& operator=(const RealDrawing&) = delete;

  int renders() const { return static_cast<int>(renders_.size()); }
  OneSourceHost& host(int render = 0) { return renders_[render]->host; }
  // Makes the render one that knows neither the keep nor the release
  // command: it refuses both, as it refuses every command it does not know.
  void ForgetKeptClipCommands() { knowsKeptClip_ = false; }

  // Erases `r` of `layer` of `render` with a plain clip region command, as
  // an eraser does: the drawing engine's result.
  int32_t Erase(int32_t layer, const GEO_Rect& r, int render = 0) {
    DrawCommandParam c = MakeDrawCommand(CMD_SET_CLIP_REGION);
    c.head.sourceId = source_;
    c.head.layerPos = layer;
    c.clipRegion.transFlag = 1;
    c.clipRegion.rectA = c.clipRegion.transRect = r;
    return renders_[render]->engine.SetRectanglesClipRegion(c);
  }
  // While set, every release of a kept clip is preceded by an erase of the
  // rectangle `eraseAt` gives for the released one, as if an eraser came
  // between the repaint and its release; each is recorded.
  void EraseBeforeRelease(std::function<GEO_Rect(const GEO_Rect&)> eraseAt) {
    std::lock_guard<std::mutex> lock(erasesMutex_);
    eraseAt_ = std::move(eraseAt);
  }
  // The erases made before releases since the last call, in order.
  std::vector<std::pair<int32_t, GEO_Rect>> TakeErases() {
    std::lock_guard<std::mutex> lock(erasesMutex_);
    return std::exchange(erases_, {});
  }

  // Sets the fake's hooks to this engine; the fake's Reset drops them.
  void Install() {
    FakeAvCore& av = FakeAvCore::Instance();
    av.SetElementHook([this](int32_t, int render, DrawElementParam* e) -> std::optional<int32_t> {
      if (e->transFlag != 1 || e->sourceId != source_) return std::nullopt;
      Render& to = *renders_[render];
      // The whiteboard render translates what it is handed itself, here 1:1.
      if (to.host.kind() == draw::RenderKind::kWhiteBoard) {
        switch (e->elementType) {
          case ELEMENT_RECTANGLES: e->rectangles.transRect = e->rectangles.rect; break;
          case ELEMENT_ELLIPSE: e->ellipse.transRect = e->ellipse.rect; break;
          case ELEMENT_PICTURE: e->picture.transRect = e->picture.rect; break;
          case ELEMENT_TEXT:
            if (e->result == 0) e->text.transRect = e->text.rect;
            break;
          case ELEMENT_LINE:
            e->line.transStartPt = e->line.startPt;
            e->line.transEndPt = e->line.endPt;
            break;
          default: break;
        }
      }
      draw::DrawEngine& engine = to.engine;
      switch (e->elementType) {
        case ELEMENT_LINE: return engine.DrawLine(*e);
        case ELEMENT_CURVE_PATH: return engine.DrawCurvaPath(*e);
        case ELEMENT_RECTANGLES: return engine.DrawRectangles(*e);
        case ELEMENT_ELLIPSE: return engine.DrawEllipse(*e);
        case ELEMENT_TEXT: return engine.DrawMPUText(*e);
        case ELEMENT_PICTURE: return engine.DrawPng(*e);
        case ELEMENT_LASER_POINT:
          if (laser_) return engine.DrawLaserPt(*e);
          return std::nullopt;
        default: return std::nullopt;
      }
    });
    av.SetCommandHook([this](int32_t, int render, DrawCommandParam* c) -> std::optional<int32_t> {
      Render& to = *renders_[render];
      if (c->head.cmdType == CMD_CLEAR_BOARD) return to.engine.ClearBoard(*c);
      if (c->head.cmdType == CMD_SETBLACKGROUND) {
        if (to.host.backdrop() == Backdrop::kPicture && std::ifstream(c->path.path).good()) to.host.TakePicture();
        return std::nullopt;
      }
      const bool kept = c->head.cmdType == CMD_KEEP_CLIP_REGION || c->head.cmdType == CMD_RELEASE_CLIP_REGION;
      if (kept && !knowsKeptClip_) return -1;
      if (c->head.cmdType == CMD_RELEASE_CLIP_REGION) {
        std::lock_guard<std::mutex> lock(erasesMutex_);
        if (eraseAt_) {
          const GEO_Rect r = eraseAt_(c->clipRegion.rectA);
          if (Erase(c->head.layerPos, r, render) >= 0) erases_.emplace_back(c->head.layerPos, r);
        }
      }
      if (c->head.cmdType == CMD_SET_CLIP_REGION || kept) {
        if (to.host.kind() == draw::RenderKind::kWhiteBoard) c->clipRegion.transRect = c->clipRegion.rectA;
        return to.engine.SetRectanglesClipRegion(*c);
      }
      return std::nullopt;
    });
  }

 private:
  const int32_t source_;
  const bool laser_;
  bool knowsKeptClip_ = true;
  std::mutex erasesMutex_;
  std::function<GEO_Rect(const GEO_Rect&)> eraseAt_;
  std::vector<std::pair<int32_t, GEO_Rect>> erases_;
  struct Render {
    Render(int32_t source, int32_t width, int32_t height, bool keepsClip, draw::RenderKind kind, Backdrop backdrop)
        : host(source, width, height, keepsClip, kind, backdrop) {}
    OneSourceHost host;
    draw::PictureTable pictures;
    draw::DrawEngine engine{host, pictures};
  };
  std::vector<std::unique_ptr<Render>> renders_;
};

// The board stream, its one source and the local participant, the sharer.
constexpr int32_t kBoard = 1401;
constexpr int32_t kSource = 1;
constexpr int32_t kSharerUser = 2;

inline void IgnoreReport(int, const char*) {}
inline void IgnoreSent(int32_t, const char*, int32_t, int32_t, int32_t) {}

// Resets the fake, gives it the board stream with `drawing`'s renders and
// its source at 1:1 over `width` x `height`, installs `drawing` and starts
// `engine` live as the sharer of that board. Init's result.
inline int32_t StartLiveBoard(MouseActionListen& engine, RealDrawing& drawing, int32_t width, int32_t height) {
  FakeAvCore& av = FakeAvCore::Instance();
  av.Reset();
  av.AddStream(kBoard, drawing.renders());
  av.AddSource(kBoard, kSource, {0, 0, width, height});
  drawing.Install();
  AvCoreInitParam p{};
  p.reportFunCallBack = &IgnoreReport;
  const int32_t result = engine.Init(&p, &IgnoreSent, kSharerUser, GeoEngineMode::kLive);
  GEO_StreamInfo info{0, kSharerUser, kBoard};
  engine.OnAddStreamInfo(&info, 1);
  engine.OnSetGraphicManagerActor(1);
  return result;
}

}  // namespace inkgeo::testing
