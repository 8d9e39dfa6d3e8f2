// An I420 picture as the render keeps it: planar Y, then U, then V, each
// chroma plane (width / 2) x (height / 2). Width and height are positive and
// even wherever a picture is drawn. The queue's blocks carry the picture's
// millisecond timestamp as well.
//
// Not thread-safe by itself: a picture in the frame queue is written only by
// the producer that filled it and is then shared read-only (shared_ptr) with
// the drawing thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace winrender {

struct I420Picture {
  int width = 0;
  int height = 0;
  int64_t timestamp = 0;
  int64_t queued_ms = 0;      // monotonic ms it was queued at; 0 when not told
  std::vector<uint8_t> data;  // at least i420_size(width, height) bytes

  const uint8_t* y() const { return data.data(); }
  const uint8_t* u() const { return data.data() + size_t(width) * height; }
  const uint8_t* v() const { return data.data() + size_t(width) * height * 5 / 4; }
  bool empty() const { return width < 1 || height < 1 || data.empty(); }
};

// Bytes of an I420 picture of a positive, even size.
inline size_t i420_size(int width, int height) { return size_t(width) * size_t(height) * 3 / 2; }

// A solid picture of one colour given in Y, U, V.
I420Picture solid_i420(int width, int height, uint8_t y, uint8_t u, uint8_t v);

}  // namespace winrender
