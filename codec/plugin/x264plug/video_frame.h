// A queue entry of the software codecs: one frame copied from the caller,
// owned by its codec and recycled through the codec's free queue. The
// buffer only grows, so the steady state allocates nothing.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace x264plug {

struct VideoFrame {
  std::vector<uint8_t> data;  // `length` bytes in use, then zeroed padding
  int32_t length = 0;
  int32_t value = 0;
  uint64_t timestamp = 0;
  // Decoders only: the frame's place in the order of pushes, and its marks.
  int64_t sequence = 0;
  bool key = false;
  bool decode_only = false;

  // Copies `length` bytes and zeroes `padding` bytes behind them (the
  // decoder's reader may look that far ahead). Throws std::bad_alloc.
  void assign(const uint8_t* bytes, int32_t size, size_t padding) {
    size_t need = static_cast<size_t>(size) + padding;
    if (data.size() < need) data.resize(need);
    if (size > 0) memcpy(data.data(), bytes, static_cast<size_t>(size));
    if (padding > 0) memset(data.data() + size, 0, padding);
    length = size;
  }
};

}  // namespace x264plug
