/*
 * Cuts an Annex-B buffer in one forward pass: each start code found ends the unit before it and
 * opens the next, and the last unit runs to the buffer's end. The units point into the caller's
 * buffer and copy nothing, so they must not outlive it. The codec stays in the caller's `*kind`,
 * so what one call learns classifies the units of later calls.
 */
#include "recording/stand_in/nal_scan.h"

namespace recording {
namespace {

// The offset of the next start code at or after `from` and its length (3
// or 4), or `length` when there is none.
size_t NextStart(const uint8_t* d, size_t length, size_t from, size_t* codeLength) {
  for (size_t k = from; k + 3 <= length; ++k) {
    if (d[k] != 0 || d[k + 1] != 0 || d[k + 2] != 1) continue;
    // For 00 00 00 01 at offset 10 the match comes at k = 11, and 10 is returned with length 4.
    if (k > from && d[k - 1] == 0) {
      *codeLength = 4;
      return k - 1;
    }
    *codeLength = 3;
    return k;
  }
  *codeLength = 0;
  return length;
}

}  // namespace

std::vector<NalUnit> ScanAnnexB(const uint8_t* d, size_t length, VideoKind* kind) {
  std::vector<NalUnit> units;
  size_t code = 0;
  size_t at = NextStart(d, length, 0, &code);
  while (at < length) {
    size_t next_code = 0;
    size_t next = NextStart(d, length, at + code, &next_code);
    const size_t header = at + code;
    // Two start codes in a row enclose no bytes and give no unit, so `d[header]` below stays in
    // range.
    if (header < next) {
      NalUnit unit{d + at, next - at, 0, false, false, false, false, false};
      const uint8_t b0 = d[header];
      const uint8_t b1 = header + 1 < next ? d[header + 1] : 0;
      if (*kind == VideoKind::kUnknown) {
        // 0x67 & 0x1F is 7; HEVC's 0x40 gives 0 here and falls to the next test.
        if ((b0 & 0x1F) == 7 && (b0 & 0x80) == 0) *kind = VideoKind::kH264;
        else if (b0 == 0x40 && b1 == 0x01) *kind = VideoKind::kHevc;
      }
      if (*kind == VideoKind::kH264) {
        unit.type = b0 & 0x1F;
        unit.parameterSet = unit.type == 7 || unit.type == 8;
        unit.key = unit.type == 5;
        unit.slice = unit.type >= 1 && unit.type <= 5;
        // first_mb_in_slice opens the slice header (partitions B and C
        // carry none); it is ue(v), and 0 is the single bit 1.
        const bool headed = unit.type == 1 || unit.type == 2 || unit.type == 5;
        unit.firstSlice = headed && header + 1 < next && (b1 & 0x80) != 0;
        unit.leadsPicture = (unit.type >= 6 && unit.type <= 9) || (unit.type >= 14 && unit.type <= 18);
      } else if (*kind == VideoKind::kHevc) {
        unit.type = (b0 >> 1) & 0x3F;
        unit.parameterSet = unit.type >= 32 && unit.type <= 34;
        unit.key = unit.type >= 16 && unit.type <= 21;
        // The HEVC unit header takes two bytes, so the slice's first bit is in the third.
        const uint8_t b2 = header + 2 < next ? d[header + 2] : 0;
        unit.slice = unit.type <= 31;
        unit.firstSlice = unit.slice && header + 2 < next && (b2 & 0x80) != 0;
        unit.leadsPicture = (unit.type >= 32 && unit.type <= 35) || unit.type == 39 ||
                            (unit.type >= 41 && unit.type <= 44) || (unit.type >= 48 && unit.type <= 55);
      }
      units.push_back(unit);
    }
    at = next;
    code = next_code;
  }
  return units;
}

}  // namespace recording
