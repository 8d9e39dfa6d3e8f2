// One drawing on one layer: holds the host's drawing mutex for its life,
// finds the layer, gives a canvas on it and sets the layer's flush flag.
// Private to the drawing engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "plugin/drawing/canvas.h"
#include "plugin/drawing/draw_host.h"

namespace draw {

class LayerCall {
 public:
  enum class Lookup { kById, kFirstEntry };
  // kDrawing: a shape's drawing, which goes to the scratch surface while
  // the layer has a kept clip; kLayer: the layer itself (clears, erases).
  enum class Target { kDrawing, kLayer };

  LayerCall(DrawHost& host, int source_id, int layer_pos, Lookup lookup = Lookup::kById,
            Target target = Target::kDrawing)
      : lock_(host.drawing_mutex()) {
    const bool found = lookup == Lookup::kById ? host.find_layer(source_id, layer_pos, &layer_)
                                               : host.first_layer(layer_pos, &layer_);
    if (found && layer_.surface) {
      KeptClip* kept = layer_.kept_clip;
      const bool scratch = target == Target::kDrawing && kept && kept->set && kept->scratch.valid();
      canvas_.emplace(scratch ? kept->scratch.cairo() : layer_.surface);
    }
    if (canvas_ && !canvas_->valid()) canvas_.reset();
  }

  bool found() const { return canvas_.has_value(); }
  Canvas& canvas() { return *canvas_; }
  const LayerTarget& layer() const { return layer_; }

  // The layer's smoothing: `mode` is set and remembered; without one the
  // layer keeps what its last drawing left.
  void smoothing(Smoothing mode) {
    canvas_->set_smoothing(mode);
    if (layer_.smoothing) *layer_.smoothing = mode;
  }
  void keep_smoothing() {
    if (layer_.smoothing) canvas_->set_smoothing(*layer_.smoothing);
  }

  // Translation to the centre (as the 16-bit values the records carry),
  // then the rotation: 0, or -1 when the transform cannot be set.
  int transform(GEO_Point centre, float angle) {
    if (canvas_->translate(static_cast<int16_t>(centre.x), static_cast<int16_t>(centre.y)) != kOk)
      return -1;
    return canvas_->rotate(angle) == kOk ? 0 : -1;
  }
  int reset_transform() { return canvas_->reset_transform() == kOk ? 0 : -1; }

  void flush(uint8_t value) {
    if (layer_.flush_flag) *layer_.flush_flag = value;
  }
  void flush_if(int draw_flag, uint8_t otherwise) {
    flush(draw_flag ? kFlushRequested : otherwise);
  }
  // Keeps `rect` of the layer as its clip: the scratch surface, of the
  // layer's size but taking memory only where it is used, is made and
  // given the layer's pixels of the rectangle. The scratch keeps the
  // layer's size because Cairo rasterises a shape reaching past a
  // surface's edge a few levels differently, even far inside it. A clip
  // already kept is released first, so its repaint is not lost. False
  // when the layer keeps no clip or the scratch surface cannot be had.
  // Target::kLayer.
  bool keep_clip(PixelRect rect) {
    KeptClip* kept = layer_.kept_clip;
    if (!kept) return false;
    release_kept_clip();
    return make_kept_clip(layer_.surface, rect, kept);
  }
  // Copies the kept rectangle back to the layer and forgets the clip.
  // Target::kLayer.
  void release_kept_clip() {
    KeptClip* kept = layer_.kept_clip;
    if (!kept || !kept->set) return;
    copy_pixel_rows(kept->scratch.cairo(), layer_.surface, kept->rect);
    drop_kept_clip();
  }
  // Forgets the layer's kept clip, copying nothing back.
  void drop_kept_clip() {
    KeptClip* kept = layer_.kept_clip;
    if (!kept) return;
    kept->set = false;
    kept->scratch = ArgbSurface();
  }

  uint8_t flush_value() const { return layer_.flush_flag ? *layer_.flush_flag : kFlushNone; }

  // Ends the drawing: the canvas goes, then the mutex is released.
  void release() {
    canvas_.reset();
    if (lock_.owns_lock()) lock_.unlock();
  }

 private:
  std::unique_lock<std::mutex> lock_;
  LayerTarget layer_;
  std::optional<Canvas> canvas_;
};

}  // namespace draw
