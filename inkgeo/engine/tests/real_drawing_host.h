// Test helper, header only: the fake media framework drawing through the
// real drawing engine, and a live board over it. OneSourceHost is one
// source of the virtual-layer render at 1:1, its two layers real Cairo
// surfaces; RealDrawing owns a host and a draw::DrawEngine over it and,
// once installed, hands every draw record and clear or clip command of
// that source to the engine;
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
#include <mutex>
#include <optional>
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

// One source of the virtual-layer render (or, with `kind`, the
// whiteboard's), both layers real surfaces.
class OneSourceHost : public draw::DrawHost {
 public:
  // `keepsClip` false: the layers keep no clip, as a render that keeps
  // none, and the annotation engine repaints areas without one.
  OneSourceHost(int32_t source, int32_t width, int32_t height, bool keepsClip = true,
                draw::RenderKind kind = draw::RenderKind::kVirtualLayer)
      : kind_(kind),
        source_(source),
        width_(width),
        height_(height),
        keepsClip_(keepsClip),
        layers_{draw::ArgbSurface(width, height), draw::ArgbSurface(width, height)} {}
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
  uint32_t clear_color() override { return 0x00FFFFFF; }
  cairo_surface_t* background() override { return nullptr; }
  GEO_Rect* background_crop() override { return &crop_; }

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
  std::mutex mutex_;
  draw::ArgbSurface layers_[2];
  uint8_t flush_[2] = {draw::kFlushNone, draw::kFlushNone};
  draw::Smoothing smoothing_[2] = {draw::Smoothing::kAntiAlias, draw::Smoothing::kAntiAlias};
  draw::KeptClip kept_clip_[2];
  GEO_Rect crop_{0, 0, 0, 0};
};

// The fake media framework drawing through the real engine. Laser points
// go to the engine only where `laser` is set; otherwise the fake records
// them as it does without a hook.
class RealDrawing {
 public:
  RealDrawing(int32_t source, int32_t width, int32_t height, bool laser, bool keepsClip = true,
              draw::RenderKind kind = draw::RenderKind::kVirtualLayer)
      : source_(source), laser_(laser), host_(source, width, height, keepsClip, kind) {}
  RealDrawing(const RealDrawing&) = delete;
  RealDrawing& operator=(const RealDrawing&) = delete;

  OneSourceHost& host() { return host_; }

  // Sets the fake's hooks to this engine; the fake's Reset drops them.
  void Install() {
    FakeAvCore& av = FakeAvCore::Instance();
    av.SetElementHook([this](int32_t, int, DrawElementParam* e) -> std::optional<int32_t> {
      if (e->transFlag != 1 || e->sourceId != source_) return std::nullopt;
      // The whiteboard render translates what it is handed itself, here 1:1.
      if (host_.kind() == draw::RenderKind::kWhiteBoard) {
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
      switch (e->elementType) {
        case ELEMENT_LINE: return engine_.DrawLine(*e);
        case ELEMENT_CURVE_PATH: return engine_.DrawCurvaPath(*e);
        case ELEMENT_RECTANGLES: return engine_.DrawRectangles(*e);
        case ELEMENT_ELLIPSE: return engine_.DrawEllipse(*e);
        case ELEMENT_TEXT: return engine_.DrawMPUText(*e);
        case ELEMENT_PICTURE: return engine_.DrawPng(*e);
        case ELEMENT_LASER_POINT:
          if (laser_) return engine_.DrawLaserPt(*e);
          return std::nullopt;
        default: return std::nullopt;
      }
    });
    av.SetCommandHook([this](int32_t, int, DrawCommandParam* c) -> std::optional<int32_t> {
      if (c->head.cmdType == CMD_CLEAR_BOARD) return engine_.ClearBoard(*c);
      if (c->head.cmdType == CMD_SET_CLIP_REGION) {
        if (host_.kind() == draw::RenderKind::kWhiteBoard) c->clipRegion.transRect = c->clipRegion.rectA;
        return engine_.SetRectanglesClipRegion(*c);
      }
      return std::nullopt;
    });
  }

 private:
  const int32_t source_;
  const bool laser_;
  OneSourceHost host_;
  draw::PictureTable pictures_;
  draw::DrawEngine engine_{host_, pictures_};
};

// The board stream, its one source and the local participant, the sharer.
constexpr int32_t kBoard = 1401;
constexpr int32_t kSource = 1;
constexpr int32_t kSharerUser = 2;

inline void IgnoreReport(int, const char*) {}
inline void IgnoreSent(int32_t, const char*, int32_t, int32_t, int32_t) {}

// Resets the fake, gives it the board stream with one render and its
// source at 1:1 over `width` x `height`, installs `drawing` and starts
// `engine` live as the sharer of that board. Init's result.
inline int32_t StartLiveBoard(MouseActionListen& engine, RealDrawing& drawing, int32_t width, int32_t height) {
  FakeAvCore& av = FakeAvCore::Instance();
  av.Reset();
  av.AddStream(kBoard, 1);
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
