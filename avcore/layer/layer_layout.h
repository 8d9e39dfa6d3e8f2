// The document layout: how the sender's virtual camera composed the picture
// of a shared document, carried in each document packet after the 15-byte
// video extension (video_packet.h), and what a virtual-layer render is told
// of it. One codec for both sides: the receive stream reads layouts, the
// send stream writes them.
//
// Wire form, little-endian, inside the extension (E = 17 + 22 x count):
//   ext offset 15  u16 entry count (up to 10 entries are used)
//   ext offset 17  `count` entries of 22 bytes (LayoutEntry):
//     0  u8   bits 4-7 source id, bits 0-3 order
//     1  i8   format code
//     2  u16  source width        4  u16 source height
//     6  i16  clip left   8 i16 clip top   10 i16 clip right   12 i16 clip bottom
//     14 u16  destination x      16 u16 destination y
//     18 u16  destination width  20 u16 destination height
// The canvas is the packet's picture size (extension offsets 2 and 4).
//
// Pure functions without state; thread-safe. Readers check every length
// against what arrived before reading.
#pragma once

#include <cstddef>
#include <cstdint>

#include "avcore/include/zr_media_render.h"

namespace avcore {

constexpr int kMaxLayoutItems = 10;
constexpr int kLayoutCountOffset = 15;    // in the extension
constexpr int kLayoutEntriesOffset = 17;  // in the extension
constexpr int kLayoutEntryBytes = 22;

// One entry as it lies on the wire (for readers of the table above; the
// codec reads and writes bytes, so host byte order does not matter).
struct LayoutEntry {
  uint8_t idAndOrder;
  int8_t format;
  uint16_t srcW, srcH;
  int16_t clipLeft, clipTop, clipRight, clipBottom;
  uint16_t x, y, dstW, dstH;
};
static_assert(sizeof(LayoutEntry) == kLayoutEntryBytes);
static_assert(offsetof(LayoutEntry, clipLeft) == 6);
static_assert(offsetof(LayoutEntry, x) == 14);
static_assert(offsetof(LayoutEntry, dstH) == 20);

// One source of a layout as the streams keep it.
struct LayerItem {
  int16_t sourceId = 0;  // 0-15
  int16_t srcW = 0;
  int16_t srcH = 0;
  int16_t format = 0;    // the sender's format code; only compared
  int32_t clipLeft = 0, clipTop = 0, clipRight = 0, clipBottom = 0;
  int16_t x = 0, y = 0, dstW = 0, dstH = 0;
  int16_t order = 0;     // 0-15; only compared
  bool operator==(const LayerItem&) const = default;
};

// Reads the layout of an extension of `extensionLength` bytes (> 15).
// 0: *count (0-10) items written to `items` (room for kMaxLayoutItems); a
// larger count is cut to 10. -1: the extension cannot hold the count or the
// entries it declares (nothing written). A u16 size or position above
// 32767 reads as 32767 (never negative): the render skips such an entry and
// keeps the rest of the layout.
int ReadLayout(const uint8_t* extension, int extensionLength, LayerItem* items, int* count);

// Bytes a layout of `count` entries adds after the 15-byte extension.
constexpr int LayoutBytes(int count) { return kLayoutEntriesOffset - kLayoutCountOffset + count * kLayoutEntryBytes; }

// Writes the count and entries (what follows the 15-byte extension) into
// `out` of `capacity` bytes. The number of bytes written, or -1 (nothing
// written) for a count outside 0-10, too little room, or a value the wire
// cannot carry (source id or order outside 0-15, format outside i8, sizes
// or positions negative, clips outside i16).
int WriteLayout(const LayerItem* items, int count, uint8_t* out, int capacity);

// Puts a layout behind the 15-byte extension of a video frame packet of
// `size` bytes (video_packet.h) in a buffer of `capacity` bytes: the count
// and entries follow the extension, the header's extension length grows by
// them and the extension's kind byte becomes 2 (with layout). The data
// length is taken from the header, so a unit that got a zero byte in front
// of a three-byte start code is handled like any other. The new size, or
// -1 (nothing changed) for a packet without a 15-byte extension, a size
// other than its header says, too little room, or a layout WriteLayout
// refuses.
int AddLayoutToPacket(uint8_t* packet, int size, int capacity, const LayerItem* items, int count);

// What a render is told of `count` items: sizes, clip and destination as
// received, format 0 (I420) for the first item and 5 (RGBA) for the others,
// order = position + 1.
void MakeLayerInfos(const LayerItem* items, int count, VirtualLayerInfo* out);

// The layout of a packet without one: the picture (source 1, I420) under
// the board (source 7, RGBA), both filling the canvas. Writes infos[0] and
// infos[1]; their clip rectangles are left as they are.
void DefaultLayerInfos(int canvasWidth, int canvasHeight, VirtualLayerInfo* infos);

// Whether exactly one of the sources after the first is shown, and which:
// style 1 with the source id of the first of them whose destination x, y,
// width and height are all non-zero (-1 when none is), when all but one of
// them have an all-zero destination; else style 0 with source id -1.
struct ScreenStyle {
  int sourceId = -1;
  int style = 0;
};
ScreenStyle CheckScreenStyle(const LayerItem* items, int count);

}  // namespace avcore
