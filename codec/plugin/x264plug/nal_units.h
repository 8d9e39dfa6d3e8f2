// Annex-B unit parsing for the software video codecs: every search is
// bounded by the buffer it is given, and a unit too short to hold its
// header has no type. No state; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace x264plug {

enum class NalSyntax { h264, hevc };

// One unit inside a buffer: `begin` is the start code's first byte,
// `header` the unit's first byte after it, `end` one past its last byte.
struct NalSpan {
  size_t begin = 0;
  size_t header = 0;
  size_t end = 0;
};

// The next start code (00 00 01 or 00 00 00 01) at or after `from`; its
// position, or `size` when there is none.
size_t find_start_code(const uint8_t* data, size_t size, size_t from);

// The unit that starts at the first start code at or after `from`; false
// when no start code remains.
bool next_nal(const uint8_t* data, size_t size, size_t from, NalSpan& unit);

// The type of the first unit of a frame; -1 when the frame does not begin
// with a start code followed by a whole unit header (one byte for H.264,
// two for HEVC).
int first_nal_type(NalSyntax syntax, const uint8_t* data, size_t size);

// Parameter sets (H.264: SPS 7, PPS 8; HEVC: VPS 32, SPS 33, PPS 34) and,
// for H.264, the IDR slice (5): units a decoder can start from.
bool is_key_nal(NalSyntax syntax, int type);

}  // namespace x264plug
