// Four-character codes of the codec layer: codec types, rate-control modes
// and pixel formats. A code holds its first character in the most
// significant byte ('264s' is 0x32363473); three-character codes have a zero
// top byte ('aac' is 0x00616163). Constants only; usable from any thread.
#pragma once

#include <cstdint>

namespace codec {

constexpr uint32_t fourcc(const char (&text)[5]) {
  return (uint32_t(uint8_t(text[0])) << 24) | (uint32_t(uint8_t(text[1])) << 16) |
         (uint32_t(uint8_t(text[2])) << 8) | uint32_t(uint8_t(text[3]));
}
constexpr uint32_t fourcc(const char (&text)[4]) {
  return (uint32_t(uint8_t(text[0])) << 16) | (uint32_t(uint8_t(text[1])) << 8) |
         uint32_t(uint8_t(text[2]));
}

// Video codec types.
constexpr uint32_t kType264Soft = fourcc("264s");
constexpr uint32_t kType264Hard = fourcc("264h");
constexpr uint32_t kTypeVp8Soft = fourcc("VP8s");
constexpr uint32_t kTypeVp8Hard = fourcc("VP8h");
constexpr uint32_t kTypeHevcSoft = fourcc("VP8i");
constexpr uint32_t kTypeHevcHard = fourcc("VP8j");
constexpr uint32_t kType264KpSoft = fourcc("264+");
constexpr uint32_t kType264KpHard = fourcc("inl+");
constexpr uint32_t kType264Intel = fourcc("264I");
constexpr uint32_t kType264Nvidia = fourcc("264N");
constexpr uint32_t kType265Intel = fourcc("265I");
constexpr uint32_t kType265Nvidia = fourcc("265N");

// Audio codec types.
constexpr uint32_t kTypeAac = fourcc("aac");
constexpr uint32_t kTypeOpus = fourcc("opus");
constexpr uint32_t kTypeSpeex = fourcc("spx");
constexpr uint32_t kTypeUlaw = fourcc("ulaw");
constexpr uint32_t kTypeAlaw = fourcc("alaw");
constexpr uint32_t kTypeCng = fourcc("cng");

// Rate control.
constexpr uint32_t kRateCbr = fourcc("CBR ");
constexpr uint32_t kRateCrf = fourcc("CRF ");
constexpr uint32_t kRateCqp = fourcc("CQP ");

// Pixel formats.
constexpr uint32_t kPixI420 = fourcc("i420");
constexpr uint32_t kPixNv12 = fourcc("nv12");
constexpr uint32_t kPixNv21 = fourcc("nv21");
constexpr uint32_t kPixRgb = fourcc("rgb ");
constexpr uint32_t kPixYuy2 = fourcc("yuy2");
constexpr uint32_t kPixYv12 = fourcc("yv12");
constexpr uint32_t kPixMjpg = fourcc("mjpg");

static_assert(kType264Soft == 0x32363473u);
static_assert(kTypeHevcHard == 0x5650386au);
static_assert(kTypeAac == 0x00616163u);

}  // namespace codec
