// Stream type codes and their identifier blocks: an identifier alone tells
// which list (and which stream class) it belongs to.
#pragma once

namespace avcore {

enum StreamTypeCode : int {
  VIDEO_SEND = 1,           // 1-100
  VIDEO_RECV = 2,           // 101-200
  AUDIO_SEND = 3,           // 201-300
  AUDIO_RECV = 4,           // 301-400
  SOUND_BLEND_SEND = 5,     // 401-500
  SOUND_BLEND_RECV = 6,     // 501-600
  LIVE = 7,                 // 601-700
  RESERVED_1000 = 8,        // 1000, never registered
  RESERVED_1001 = 9,        // 1001, never registered
  VIDEO_SENDMR = 10,        // 1101-1200
  VIRTUAL_LAYER_SEND = 11,  // 1201-1300
  VIRTUAL_LAYER_RECV = 12,  // 1301-1400
  WHITE_BOARD = 13,         // 1401-1500
};

// The code of the block holding `id`, 8 or 9 for the reserved identifiers,
// 0 for an identifier outside every block.
constexpr int StreamCodeOfId(int id) {
  if (id >= 1 && id <= 700) return (id - 1) / 100 + 1;
  if (id == 1000) return RESERVED_1000;
  if (id == 1001) return RESERVED_1001;
  if (id >= 1101 && id <= 1500) return (id - 1101) / 100 + VIDEO_SENDMR;
  return 0;
}

// First identifier of a code's block; 0 for codes without a block.
constexpr int FirstIdOfCode(int code) {
  if (code >= VIDEO_SEND && code <= LIVE) return (code - 1) * 100 + 1;
  if (code >= VIDEO_SENDMR && code <= WHITE_BOARD) return (code - VIDEO_SENDMR) * 100 + 1101;
  return 0;
}

constexpr bool CodeHasList(int code) { return FirstIdOfCode(code) != 0; }

static_assert(StreamCodeOfId(150) == VIDEO_RECV);
static_assert(StreamCodeOfId(1450) == WHITE_BOARD);
static_assert(StreamCodeOfId(701) == 0 && StreamCodeOfId(0) == 0 && StreamCodeOfId(1501) == 0);
static_assert(FirstIdOfCode(VIRTUAL_LAYER_RECV) == 1301);

}  // namespace avcore
