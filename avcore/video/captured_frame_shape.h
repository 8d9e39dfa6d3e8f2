// What a send stream takes from its capture plug-in: a width x height I420
// picture (planes tightly packed) followed by its trailer, the 8-byte time
// stamp and, for the desktop captures, 6 more bytes. Set on the control
// thread before a capture can deliver, checked on the capture thread.
// Thread-safe (atomics).
#pragma once

#include <atomic>
#include <cstdint>

#include "avcore/tracelog/trace_log.h"

namespace avcore {

class CapturedFrameShape {
 public:
  void SetSize(int width, int height) { size_.store(uint64_t(uint32_t(width)) << 32 | uint32_t(height)); }
  void SetTrailer(int bytes) { trailer_.store(bytes); }
  int Width() const { return static_cast<int>(size_.load() >> 32); }
  int Height() const { return static_cast<int>(size_.load() & 0xffffffffu); }
  int Trailer() const { return trailer_.load(); }

  // True when `length` is the picture and its trailer, with the size in
  // *width and *height; else false, logged with `tag` once per length.
  bool Fits(int length, int* width, int* height, const char* tag) {
    const uint64_t size = size_.load();
    *width = static_cast<int>(size >> 32);
    *height = static_cast<int>(size & 0xffffffffu);
    const int64_t picture = int64_t(*width) * *height * 3 / 2;
    if (*width > 0 && *height > 0 && picture + trailer_.load() == length) return true;
    if (badLength_.exchange(length) != length)
      LogError("[%s] : OnMediaFrame frame length[%d] is not %dx%d I420 with its trailer", tag, length, *width,
               *height);
    return false;
  }

 private:
  std::atomic<uint64_t> size_{0};  // width << 32 | height
  std::atomic<int> trailer_{8};
  std::atomic<int> badLength_{-1};  // the last refused length, logged once
};

}  // namespace avcore
