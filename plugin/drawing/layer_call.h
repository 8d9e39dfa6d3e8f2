// One drawing on one layer: holds the host's drawing mutex for its life,
// finds the layer, gives a canvas on it and sets the layer's flush flag.
// Private to the drawing engine.
#pragma once

#include <mutex>
#include <optional>

#include "plugin/drawing/canvas.h"
#include "plugin/drawing/draw_host.h"

namespace draw {

class LayerCall {
 public:
  enum class Lookup { kById, kFirstEntry };

  LayerCall(DrawHost& host, int source_id, int layer_pos, Lookup lookup = Lookup::kById)
      : lock_(host.drawing_mutex()) {
    const bool found = lookup == Lookup::kById ? host.find_layer(source_id, layer_pos, &layer_)
                                               : host.first_layer(layer_pos, &layer_);
    if (found && layer_.surface) canvas_.emplace(layer_.surface);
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
