// A render for the drawing engine's tests: sources with two layers each,
// laid side by side in a window for the virtual-layer render's point
// translation, and the whiteboard's role, board and background.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "plugin/drawing/builtin_pictures.h"
#include "plugin/drawing/draw_host.h"
#include "plugin/drawing/tests/surface_probe.h"

namespace draw::testing {

class FakeHost : public DrawHost {
 public:
  struct Source {
    int id;
    GEO_Rect window;  // where it lies in the window (virtual-layer render)
    ArgbSurface layers[2];
    uint8_t flush[2] = {kFlushNone, kFlushNone};
    Smoothing smoothing[2] = {Smoothing::kAntiAlias, Smoothing::kAntiAlias};
    KeptClip kept_clip[2];
  };

  explicit FakeHost(RenderKind kind) : kind_(kind) {}

  // A source of `width` x `height` pixels shown at `window` (window pixels
  // map to source pixels scaled by the stretch).
  Source& add_source(int id, int width, int height, GEO_Rect window = {0, 0, 0, 0}) {
    auto s = std::make_unique<Source>();
    s->id = id;
    s->window = window;
    s->layers[0] = ArgbSurface(width, height);
    s->layers[1] = ArgbSurface(width, height);
    sources_.push_back(std::move(s));
    return *sources_.back();
  }
  Source& source(size_t i) { return *sources_[i]; }

  RenderKind kind() const override { return kind_; }
  std::mutex& drawing_mutex() override { return mutex_; }

  bool find_layer(int source_id, int layer_pos, LayerTarget* out) override {
    if (mutex_.try_lock()) {
      mutex_.unlock();
      ADD_FAILURE() << "looked up without the drawing mutex";
    }
    if (layer_pos != 0 && layer_pos != 1) return false;
    for (auto& s : sources_) {
      const bool match = kind_ == RenderKind::kWhiteBoard
                             ? (source_id & 0xFFFF) != 0 && s->id == (source_id & 0xFFFF)
                             : s->id == source_id;
      if (match) return fill(*s, layer_pos, out);
    }
    return false;
  }
  bool first_layer(int layer_pos, LayerTarget* out) override {
    if (sources_.empty() || (layer_pos != 0 && layer_pos != 1)) return false;
    return fill(*sources_.front(), layer_pos, out);
  }
  int first_source_id() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return sources_.empty() ? -1 : sources_.front()->id;
  }
  int calc_source_id(GEO_Point p) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& s : sources_) {
      const GEO_Rect& w = s->window;
      if (p.x >= w.left && p.x < w.right && p.y >= w.top && p.y < w.bottom) return s->id;
    }
    return -1;
  }
  bool trans_coord(int id, GEO_Point p, GEO_Point* out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& s : sources_) {
      if (s->id != id) continue;
      out->x = static_cast<int32_t>((p.x - s->window.left) * stretch);
      out->y = static_cast<int32_t>((p.y - s->window.top) * stretch);
      return out->x >= 0 && out->y >= 0 && out->x <= s->layers[0].width() &&
             out->y <= s->layers[0].height();
    }
    return false;
  }
  int window_width() override { return window_width_value; }
  float i420_stretch() override { return stretch; }
  const void* window() override { return this; }
  BoardRole role() override { return board_role; }
  int board_width() override { return board_w; }
  int board_height() override { return board_h; }
  uint32_t clear_color() override { return board_role == BoardRole::kBoard ? 0xFFFFFFFF : 0x00FFFFFF; }
  cairo_surface_t* background() override { return background_picture ? background_picture->cairo() : nullptr; }
  GEO_Rect* background_crop() override { return &crop; }

  float stretch = 1.0f;
  int window_width_value = 1920;
  BoardRole board_role = BoardRole::kBoard;
  bool keeps_clip = true;  // false: a render that keeps no clip
  int board_w = 1920;
  int board_h = 1080;
  std::unique_ptr<ArgbSurface> background_picture;
  GEO_Rect crop{0, 0, 0, 0};

 private:
  bool fill(Source& s, int layer_pos, LayerTarget* out) {
    out->source_id = s.id;
    out->surface = s.layers[layer_pos].cairo();
    out->flush_flag = &s.flush[layer_pos];
    out->smoothing = &s.smoothing[layer_pos];
    out->kept_clip = keeps_clip ? &s.kept_clip[layer_pos] : nullptr;
    out->width = s.layers[layer_pos].width();
    out->height = s.layers[layer_pos].height();
    return true;
  }

  RenderKind kind_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Source>> sources_;
};

// The built-in pictures, made once for all tests of a program.
inline const PictureTable& pictures() {
  static const PictureTable table;
  return table;
}

// The bounding box of the pixels drawn (alpha above 128) on a layer.
struct Extent {
  int left = -1, top = -1, right = -1, bottom = -1;  // inclusive; -1 when nothing drawn
  int width() const { return left < 0 ? 0 : right - left + 1; }
  int height() const { return top < 0 ? 0 : bottom - top + 1; }
};

inline Extent extent_of(ArgbSurface& s) {
  Extent e;
  for (int y = 0; y < s.height(); ++y)
    for (int x = 0; x < s.width(); ++x) {
      if (alpha_at(s, x, y) <= 128) continue;
      if (e.left < 0 || x < e.left) e.left = x;
      if (x > e.right) e.right = x;
      if (e.top < 0) e.top = y;
      e.bottom = y;
    }
  return e;
}

}  // namespace draw::testing
