/*
 * Packs and unpacks the list of picture sources that travels behind the 15-byte video extension,
 * and turns it into the records a render takes. On the receive side ReadLayout fills items from
 * the bytes, MakeLayerInfos or DefaultLayerInfos builds the render's records, and CheckScreenStyle
 * draws a summary from the items. On the send side AddLayoutToPacket checks the packet and lets
 * WriteLayout append the entries. No state is kept; the functions work on the caller's buffers
 * alone.
 */
#include "avcore/layer/layer_layout.h"

#include <cstdint>
#include <cstring>

namespace avcore {
namespace {

uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// A u16 size or position in the item's i16: one beyond i16 stays the
// largest i16 (too large for any render, which skips that entry) instead of
// turning negative.
int16_t ReadSize(const uint8_t* p) {
  const uint16_t value = ReadU16(p);
  return value > INT16_MAX ? INT16_MAX : static_cast<int16_t>(value);
}

// Two's complement lets one writer serve sizes and signed clips: -2 goes out as 0xfe 0xff, and the
// int16_t cast in ReadLayout brings back -2.
void PutU16(uint8_t* p, int value) {
  p[0] = static_cast<uint8_t>(value & 0xff);
  p[1] = static_cast<uint8_t>((value >> 8) & 0xff);
}

bool Fits(int value, int low, int high) { return value >= low && value <= high; }

// An order of 16 would spill into the source id's bits of the byte they share, hence the 0-15
// limits. Sizes and positions need only the sign test, since an int16_t cannot exceed the u16
// field.
bool Writable(const LayerItem& item) {
  return Fits(item.sourceId, 0, 15) && Fits(item.order, 0, 15) && Fits(item.format, -128, 127) && item.srcW >= 0 &&
         item.srcH >= 0 && item.x >= 0 && item.y >= 0 && item.dstW >= 0 && item.dstH >= 0 &&
         Fits(item.clipLeft, INT16_MIN, INT16_MAX) && Fits(item.clipTop, INT16_MIN, INT16_MAX) &&
         Fits(item.clipRight, INT16_MIN, INT16_MAX) && Fits(item.clipBottom, INT16_MIN, INT16_MAX);
}

}  // namespace

int ReadLayout(const uint8_t* extension, int extensionLength, LayerItem* items, int* count) {
  if (extension == nullptr || extensionLength < kLayoutEntriesOffset) return -1;
  const int declared = ReadU16(extension + kLayoutCountOffset);
  // Room is required for the declared count, before the cut to kMaxLayoutItems: 12 declared
  // entries need 17 + 12 * 22 = 281 bytes although only 10 are read.
  if (int64_t{kLayoutEntriesOffset} + int64_t{declared} * kLayoutEntryBytes > extensionLength) return -1;
  const int n = declared < kMaxLayoutItems ? declared : kMaxLayoutItems;
  for (int i = 0; i < n; ++i) {
    const uint8_t* e = extension + kLayoutEntriesOffset + i * kLayoutEntryBytes;
    LayerItem& item = items[i];
    // One byte holds both values: 0x71 gives source id 7 and order 1.
    item.sourceId = static_cast<int16_t>(e[0] >> 4);
    item.order = static_cast<int16_t>(e[0] & 0x0f);
    item.format = static_cast<int8_t>(e[1]);
    // Sizes and positions are u16 on the wire and i16 in the item, as the
    // render's record holds them; clips are i16 on both.
    item.srcW = ReadSize(e + 2);
    item.srcH = ReadSize(e + 4);
    item.clipLeft = static_cast<int16_t>(ReadU16(e + 6));
    item.clipTop = static_cast<int16_t>(ReadU16(e + 8));
    item.clipRight = static_cast<int16_t>(ReadU16(e + 10));
    item.clipBottom = static_cast<int16_t>(ReadU16(e + 12));
    item.x = ReadSize(e + 14);
    item.y = ReadSize(e + 16);
    item.dstW = ReadSize(e + 18);
    item.dstH = ReadSize(e + 20);
  }
  *count = n;
  return 0;
}

int WriteLayout(const LayerItem* items, int count, uint8_t* out, int capacity) {
  // All checks come before the first write, so a refusal leaves `out` untouched. Zero items are
  // valid and give just the 2 count bytes; two items take 2 + 2 * 22 = 46.
  if (count < 0 || count > kMaxLayoutItems || out == nullptr || capacity < LayoutBytes(count)) return -1;
  for (int i = 0; i < count; ++i)
    if (!Writable(items[i])) return -1;
  PutU16(out, count);
  for (int i = 0; i < count; ++i) {
    const LayerItem& item = items[i];
    // `out` begins at the count field, not at the extension, so the entries start 2 bytes in.
    uint8_t* e = out + (kLayoutEntriesOffset - kLayoutCountOffset) + i * kLayoutEntryBytes;
    e[0] = static_cast<uint8_t>(item.sourceId << 4 | item.order);
    e[1] = static_cast<uint8_t>(item.format);
    PutU16(e + 2, item.srcW);
    PutU16(e + 4, item.srcH);
    PutU16(e + 6, item.clipLeft);
    PutU16(e + 8, item.clipTop);
    PutU16(e + 10, item.clipRight);
    PutU16(e + 12, item.clipBottom);
    PutU16(e + 14, item.x);
    PutU16(e + 16, item.y);
    PutU16(e + 18, item.dstW);
    PutU16(e + 20, item.dstH);
  }
  return LayoutBytes(count);
}

int AddLayoutToPacket(uint8_t* packet, int size, int capacity, const LayerItem* items, int count) {
  constexpr int kHead = 4;
  constexpr int kVideoExtensionBytes = kLayoutCountOffset;  // the layout starts right behind it
  if (packet == nullptr || size < kHead + kVideoExtensionBytes || capacity < size) return -1;
  const uint32_t head = static_cast<uint32_t>(packet[0]) | static_cast<uint32_t>(packet[1]) << 8 |
                        static_cast<uint32_t>(packet[2]) << 16 | static_cast<uint32_t>(packet[3]) << 24;
  // The header's low byte is the extension length, its upper 24 bits the data length. With 1000
  // data bytes the packet must be 4 + 1000 + 15 = 1019 bytes long.
  const int64_t dataLength = head >> 8;
  if ((head & 0xff) != kVideoExtensionBytes || kHead + dataLength + kVideoExtensionBytes != size) return -1;
  // Written behind the old end first; the header and kind byte change only after this succeeds.
  const int written = WriteLayout(items, count, packet + size, capacity - size);
  if (written < 0) return -1;
  // Fits the header's single byte even at the limit: 15 + 2 + 10 * 22 = 237.
  packet[0] = static_cast<uint8_t>(kVideoExtensionBytes + written);
  packet[kHead + dataLength] = 2;  // the extension's kind byte: with layout
  return size + written;
}

void MakeLayerInfos(const LayerItem* items, int count, VirtualLayerInfo* out) {
  for (int i = 0; i < count; ++i) {
    const LayerItem& item = items[i];
    VirtualLayerInfo& info = out[i];
    info = VirtualLayerInfo{};
    info.sourceid = item.sourceId;
    info.srcW = item.srcW;
    info.srcH = item.srcH;
    info.clipLeft = item.clipLeft;
    info.clipTop = item.clipTop;
    info.clipRight = item.clipRight;
    info.clipBottom = item.clipBottom;
    // Position alone decides format and order; item.format and item.order are not passed on.
    info.fmt = i == 0 ? 0 : 5;
    info.xPos = item.x;
    info.yPos = item.y;
    info.dstW = item.dstW;
    info.dstH = item.dstH;
    info.order = i + 1;
  }
}

void DefaultLayerInfos(int canvasWidth, int canvasHeight, VirtualLayerInfo* infos) {
  static constexpr int16_t kIds[2] = {1, 7};
  for (int i = 0; i < 2; ++i) {
    VirtualLayerInfo& info = infos[i];
    info.sourceid = kIds[i];
    // The record's sizes are 16 bits wide, so the canvas must stay within 32767 each way.
    info.srcW = static_cast<int16_t>(canvasWidth);
    info.srcH = static_cast<int16_t>(canvasHeight);
    info.fmt = i == 0 ? 0 : 5;
    info.xPos = 0;
    info.yPos = 0;
    info.dstW = static_cast<int16_t>(canvasWidth);
    info.dstH = static_cast<int16_t>(canvasHeight);
    info.order = i + 1;
  }
}

ScreenStyle CheckScreenStyle(const LayerItem* items, int count) {
  const int n = count - 1;
  if (n < 1) return {};
  int empty = 0;
  int shown = -1;
  for (int i = 1; i < count; ++i) {
    const LayerItem& item = items[i];
    if (item.x == 0 && item.y == 0 && item.dstW == 0 && item.dstH == 0) ++empty;
    if (shown < 0 && item.x != 0 && item.y != 0 && item.dstW != 0 && item.dstH != 0) shown = item.sourceId;
  }
  // With three items, one of the last two must be all zero. If the other lies at x = 0 with a real
  // size, it counts as neither empty nor shown, and the result is source -1 with style 1.
  if (empty != n - 1) return {};
  return {shown, 1};
}

}  // namespace avcore
