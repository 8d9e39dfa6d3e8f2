// The captions of the two bandwidth notices as coverage masks: one byte a
// pixel, 0 (no ink) to 255 (full ink), rows top to bottom, `width` bytes a
// row. They are drawn with Pango when the plug-in is built (by
// tools/draw_captions) and live in the plug-in's read-only data, so that the
// plug-in itself needs no text stack.
//
// Thread-safe: the masks are constant.
#pragma once

#include <cstdint>

namespace winrender {

struct CaptionMask {
  int width = 0;
  int height = 0;
  const uint8_t* coverage = nullptr;  // width * height bytes; static storage
};

// The caption of notice `reason` (0: the local side's bandwidth is short,
// 1: the remote side's). Any other reason gives an empty mask.
CaptionMask notice_caption_mask(int reason);

}  // namespace winrender
