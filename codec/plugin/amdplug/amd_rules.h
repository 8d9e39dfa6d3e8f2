// The AMD codecs' rules, apart from the runtime: how the encoder splits its
// output and which units it hands on, and how a decoded plane is copied
// into the packed picture. Pure functions; no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "nal_units.h"

namespace amdplug {

// Where the encoder looks for the next start code: within this many bytes
// of the current one, so a long slice costs nothing to split.
constexpr size_t kSplitWindow = 128;

// Whether the encoder hands on a unit of `type`: with the key flag H.264
// types 5, 7, 8 and HEVC 16 to 21 and 32 to 34; without it H.264 type 1;
// HEVC types 1 to 9 either way.
bool amd_delivers(x264plug::NalSyntax syntax, int type, bool key);

// Result of split_amd_output.
struct SplitResult {
  int delivered = 0;
  bool bad_unit = false;  // a unit shorter than its header ended the split
  int bad_type = -1;      // its type, when one could be read
};

// Splits an encoded frame: each unit begins at a 3- or 4-byte start code
// and ends at the next one found within kSplitWindow bytes of its own
// (after a 4-byte code a 4-byte one is looked for first, then a 3-byte one;
// after a 3-byte code a 3-byte one) or at the end of the data. Hands each
// unit amd_delivers keeps to `unit` (bytes after its start code, header
// included). Stops at data without a start code and at a unit shorter than
// its header.
SplitResult split_amd_output(x264plug::NalSyntax syntax, const uint8_t* data, size_t size,
                             bool key, const std::function<void(const uint8_t*, size_t)>& unit);

// One decoded plane as the runtime describes it.
struct PlaneView {
  const uint8_t* native = nullptr;
  int pixel_size = 0;        // bytes per pixel (luma 1, interleaved chroma 2)
  int offset_x = 0, offset_y = 0;
  int width = 0, height = 0;  // in pixels
  int h_pitch = 0;            // bytes per row
  int v_pitch = 0;            // rows the plane holds
};

// Copies `plane` packed (stride `width`) into `out` (`out_bytes` long) when
// its row bytes (width x pixel size) equal `width` and pixel size x height
// equals `height`; false, and nothing written, when they do not or when the
// plane or `out` would be read or written past their ends.
bool copy_amd_plane(const PlaneView& plane, int width, int height, uint8_t* out,
                    size_t out_bytes);

}  // namespace amdplug
