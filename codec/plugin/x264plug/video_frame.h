// A queue entry of the software codecs: one frame copied from the caller,
// owned by its codec and recycled through the codec's free queue. The
// buffer grows while the entry is in use, so the steady state allocates
// nothing; an idle entry gives back a buffer far above its last frame.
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

  // An idle entry's buffer: kept when it is at most twice the last frame's
  // bytes, or at most kKeptIdleBytes; freed otherwise (the next assign
  // makes one of the size it needs). Without this every entry of a queue
  // would keep the largest frame it ever held, a key frame or a burst of
  // them, as long as the codec lives.
  static constexpr size_t kKeptIdleBytes = size_t{64} << 10;
  void release_excess() {
    const size_t used = length > 0 ? static_cast<size_t>(length) : 0;
    if (data.capacity() > kKeptIdleBytes && data.capacity() > 2 * used) std::vector<uint8_t>().swap(data);
  }
};

}  // namespace x264plug
