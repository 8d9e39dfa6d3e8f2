// Names of type codes and pixel formats as the codecs log them.
#pragma once

#include <cstdint>

#include "codec/codec_types.h"

namespace x264plug {

// An unknown code gives an empty text, not a null pointer, so the result can go straight to a %s
// in a log line.
inline const char* type_name(uint32_t type) {
  switch (type) {
    case codec::kType264Hard: return "x264 hard";
    case codec::kType264Soft: return "x264 soft";
    case codec::kTypeVp8Hard: return "vp8 hard";
    case codec::kTypeHevcSoft: return "hevc soft";
    case codec::kTypeHevcHard: return "hevc hard";
    case codec::kTypeVp8Soft: return "vp8 soft";
    default: return "";
  }
}

// Formats outside the list give an empty text too. Both functions return string literals, so the
// caller has nothing to free.
inline const char* pixel_format_name(uint32_t format) {
  switch (format) {
    case codec::kPixI420: return "I420";
    case codec::kPixNv12: return "NV12";
    case codec::kPixNv21: return "NV21";
    case codec::kPixRgb: return "RGB";
    case codec::kPixYuy2: return "YUY2";
    case codec::kPixYv12: return "YV12";
    default: return "";
  }
}

}  // namespace x264plug
