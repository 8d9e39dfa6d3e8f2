/*
 * Cuts encoder output into units at start codes and copies decoded planes row by row into a packed
 * buffer. The splitter walks from one start code to the next, reads the type from the unit header,
 * and passes the units the filter accepts to a callback. The pointers it passes point into the
 * input buffer, with no copy made. The plane copy does all its checks before the first write.
 */
#include "amd_rules.h"

#include <algorithm>
#include <cstring>

namespace amdplug {
namespace {

using x264plug::NalSyntax;

// Length of the start code at `at` (3 or 4), 0 when none stands there.
size_t start_code_at(const uint8_t* data, size_t size, size_t at) {
  if (at + 3 <= size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1) return 3;
  if (at + 4 <= size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 0 &&
      data[at + 3] == 1)
    return 4;
  return 0;
}

// The first code of `length` bytes in [from, limit), or `limit`.
size_t find_code(const uint8_t* data, size_t from, size_t limit, size_t length) {
  // The whole code must fit before `limit`, so a hit is always below `limit` and returning `limit`
  // can only mean that none was found.
  for (size_t i = from; i + length <= limit; ++i) {
    if (data[i] != 0 || data[i + 1] != 0) continue;
    if (length == 3 && data[i + 2] == 1) return i;
    if (length == 4 && data[i + 2] == 0 && data[i + 3] == 1) return i;
  }
  return limit;
}

}  // namespace

bool amd_delivers(NalSyntax syntax, int type, bool key) {
  if (syntax == NalSyntax::h264) return key ? (type == 5 || type == 7 || type == 8) : type == 1;
  if (type >= 1 && type <= 9) return true;
  return key && ((type >= 16 && type <= 21) || (type >= 32 && type <= 34));
}

SplitResult split_amd_output(NalSyntax syntax, const uint8_t* data, size_t size, bool key,
                             const std::function<void(const uint8_t*, size_t)>& unit) {
  SplitResult result;
  if (data == nullptr) return result;
  const size_t header_bytes = syntax == NalSyntax::h264 ? 1 : 2;
  size_t at = 0;
  while (at < size) {
    const size_t code = start_code_at(data, size, at);
    if (code == 0) break;
    const size_t header = at + code;
    // The window is counted from the start code itself, not from the header after it.
    const size_t limit = std::min(size, at + kSplitWindow);
    size_t end = limit;
    if (code == 4) {
      end = find_code(data, header, limit, 4);
      if (end == limit) end = find_code(data, header, limit, 3);
    } else {
      end = find_code(data, header, limit, 3);
    }
    // No code in the window: the unit takes all remaining bytes and the loop ends. A 5000-byte
    // frame with one 4-byte code at its start is searched up to byte 128 and yields a unit of 4996
    // bytes.
    if (end == limit) end = size;
    const size_t length = end - header;
    // H.264 keeps the type in the low five bits (0x65 gives 5), HEVC in the six bits below the top
    // one (0x26 gives 19). A start code that ends the data has no header byte to read, hence -1.
    const int type = header >= size             ? -1
                     : syntax == NalSyntax::h264 ? (data[header] & 0x1f)
                                                 : ((data[header] >> 1) & 0x3f);
    // An HEVC unit of one byte has a readable type but still ends the split; units handed on
    // before it stay delivered.
    if (length < header_bytes) {
      result.bad_unit = true;
      result.bad_type = type;
      return result;
    }
    if (amd_delivers(syntax, type, key)) {
      unit(data + header, length);
      ++result.delivered;
    }
    at = end;
  }
  return result;
}

bool copy_amd_plane(const PlaneView& p, int width, int height, uint8_t* out, size_t out_bytes) {
  if (p.native == nullptr || out == nullptr || p.pixel_size <= 0 || p.width <= 0 ||
      p.height <= 0 || p.offset_x < 0 || p.offset_y < 0 || p.h_pitch <= 0)
    return false;
  const int64_t row_bytes = int64_t(p.width) * p.pixel_size;
  // Interleaved chroma of a 1920 x 1080 picture has 960 x 540 pixels of two bytes and passes: 960
  // x 2 = 1920 and 2 x 540 = 1080.
  if (row_bytes != width || int64_t(p.pixel_size) * p.height != height) return false;
  const int64_t first = int64_t(p.offset_x) * p.pixel_size;
  // The horizontal offset counts pixels, so it is scaled to bytes before the comparison with the
  // pitch; the sums are 64-bit so that large values cannot wrap past the check.
  if (first + row_bytes > p.h_pitch || int64_t(p.offset_y) + p.height > p.v_pitch) return false;
  if (size_t(row_bytes) * size_t(p.height) > out_bytes) return false;
  for (int row = 0; row < p.height; ++row)
    std::memcpy(out + size_t(row) * size_t(row_bytes),
                p.native + size_t(first) + size_t(p.offset_y + row) * size_t(p.h_pitch),
                size_t(row_bytes));
  return true;
}

}  // namespace amdplug
