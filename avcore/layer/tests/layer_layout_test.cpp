// The document layout codec: what the write side produces the read side
// gives back, what does not fit is refused, and the screen style.
#include "avcore/layer/layer_layout.h"
#include "avcore/layer/tests/layer_items.h"
#include "avcore/video/video_packet.h"
#include "avcore/video/video_packet_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace avcore;

namespace {

// An item with its order and the first source's format code.
LayerItem Item(int id, int order, int x, int y, int w, int h) {
  LayerItem item = layertest::Item(id, x, y, w, h);
  item.order = static_cast<int16_t>(order);
  // Source 1 gets format 0 and any other source 5, the same codes MakeLayerInfos is expected to
  // give renders in the tests below.
  item.format = static_cast<int16_t>(id == 1 ? 0 : 5);
  return item;
}

// The extension of a document packet: the 15 bytes, then the layout.
std::vector<uint8_t> Extension(const std::vector<LayerItem>& items) {
  // The layout starts at byte 15 with a two-byte count, then 22 bytes per entry, so three entries
  // take 15 + 2 + 66 = 83 bytes.
  std::vector<uint8_t> ext(15 + LayoutBytes(static_cast<int>(items.size())), 0);
  int n = WriteLayout(items.data(), static_cast<int>(items.size()), ext.data() + 15, static_cast<int>(ext.size()) - 15);
  EXPECT_EQ(n, LayoutBytes(static_cast<int>(items.size())));
  return ext;
}

TEST(LayerLayout, WhatIsWrittenReadsBackTheSame) {
  // This item sits at the edges of the wire fields: 15 is the largest id and order that fit half a
  // byte, and 65535 / 2 is 32767, the largest signed 16-bit x. The clip values below reach both
  // signed 16-bit limits, and the negative format must come back with its sign.
  LayerItem clipped = Item(15, 15, 65535 / 2, 100, 640, 360);
  clipped.clipLeft = -5;
  clipped.clipTop = 10;
  clipped.clipRight = 32767;
  clipped.clipBottom = -32768;
  clipped.format = -3;
  const std::vector<LayerItem> written = {Item(1, 0, 0, 0, 1280, 720), Item(7, 1, 0, 0, 1280, 720), clipped};
  std::vector<uint8_t> ext = Extension(written);
  ASSERT_EQ(ext.size(), 17u + 3 * 22);

  LayerItem read[kMaxLayoutItems];
  // Starting from -1 means a reader that returns 0 without storing the count fails the check for
  // 3.
  int count = -1;
  ASSERT_EQ(ReadLayout(ext.data(), static_cast<int>(ext.size()), read, &count), 0);
  ASSERT_EQ(count, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read[i], written[static_cast<size_t>(i)]) << "item " << i;
  // The id and order share the entry's first byte.
  EXPECT_EQ(ext[17 + 2 * 22], 0xff);
}

TEST(LayerLayout, ACountAboveTenReadsTenWhenTheEntriesArrived) {
  std::vector<LayerItem> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(Item(i, i, 0, 0, 0, 0));
  // The writer refuses what the reader would cut; the bytes are made by hand.
  std::vector<uint8_t> ext(17 + 12 * 22, 0);
  ASSERT_EQ(WriteLayout(twelve.data(), 10, ext.data() + 15, static_cast<int>(ext.size()) - 15), LayoutBytes(10));
  // Only the low byte of the count changes; the high byte at 16 is already 0. The buffer is 17 +
  // 264 = 281 bytes, so twelve entries are present by length, the last two all zeros, and the
  // reader accepts the count but hands back ten.
  ext[15] = 12;
  LayerItem read[kMaxLayoutItems];
  int count = 0;
  ASSERT_EQ(ReadLayout(ext.data(), static_cast<int>(ext.size()), read, &count), 0);
  EXPECT_EQ(count, 10);
  EXPECT_EQ(read[9].sourceId, 9);
}

TEST(LayerLayout, ExtensionsThatCannotHoldTheirEntriesAreRefused) {
  // A valid 83-byte extension is the base, so each row is refused for its length or count alone.
  // The lengths are 16 (half of the count field), 61 (two entries), 82 and the full 83 with an
  // impossible count.
  std::vector<uint8_t> three = Extension({Item(1, 0, 0, 0, 8, 8), Item(2, 1, 0, 0, 8, 8), Item(3, 2, 0, 0, 8, 8)});
  struct {
    const char* what;
    int length;
    uint16_t count;
  } rows[] = {
      {"no room for the count", 16, 3},
      {"two of three entries", 17 + 2 * 22, 3},
      {"one byte short", 17 + 3 * 22 - 1, 3},
      {"a count far beyond the bytes", 17 + 3 * 22, 0xffff},
  };
  for (const auto& row : rows) {
    std::vector<uint8_t> ext(three.begin(), three.begin() + std::min<size_t>(three.size(), row.length));
    ext.resize(static_cast<size_t>(row.length), 0);
    ext[15] = static_cast<uint8_t>(row.count & 0xff);
    // The 16-byte row ends before the high byte of the count, so writing it there would run past
    // the vector.
    if (row.length > 16) ext[16] = static_cast<uint8_t>(row.count >> 8);
    LayerItem read[kMaxLayoutItems];
    // 77 is a marker: a refused read must leave the caller's count as it was.
    int count = 77;
    EXPECT_EQ(ReadLayout(ext.data(), row.length, read, &count), -1) << row.what;
    EXPECT_EQ(count, 77) << row.what;
  }
}

TEST(LayerLayout, TheWriterRefusesWhatTheWireCannotCarry) {
  // There is room for ten entries (222 bytes), so the one-item refusals below come from the bad
  // value and not from a lack of space.
  uint8_t out[LayoutBytes(kMaxLayoutItems)];
  LayerItem ok = Item(1, 0, 0, 0, 8, 8);
  LayerItem bad[5] = {ok, ok, ok, ok, ok};
  // Each entry breaks one field's range: 16 needs a fifth bit, order and width may not be
  // negative, 200 is above a signed byte's 127, and 40000 is above a signed 16-bit 32767.
  bad[0].sourceId = 16;
  bad[1].order = -1;
  bad[2].format = 200;
  bad[3].dstW = -1;
  bad[4].clipLeft = 40000;
  for (const LayerItem& item : bad) EXPECT_EQ(WriteLayout(&item, 1, out, sizeof out), -1);
  // One entry needs 2 + 22 = 24 bytes, and 23 are offered.
  EXPECT_EQ(WriteLayout(&ok, 1, out, LayoutBytes(1) - 1), -1);
  LayerItem eleven[11] = {};
  EXPECT_EQ(WriteLayout(eleven, 11, out, sizeof out), -1);
  // An empty layout is valid and takes just the two-byte count.
  EXPECT_EQ(WriteLayout(&ok, 0, out, sizeof out), 2);
}

TEST(LayerLayout, RendersAreToldFormatsAndOrderByPosition) {
  // The orders 9, 3 and 0 are deliberately out of step with the positions: the infos must say 1,
  // 2, 3, taken from the place in the array and not from the item's own order.
  const LayerItem items[3] = {Item(1, 9, 0, 0, 1280, 720), Item(7, 3, 0, 0, 1280, 720), Item(4, 0, 10, 20, 300, 200)};
  VirtualLayerInfo infos[3];
  MakeLayerInfos(items, 3, infos);
  EXPECT_EQ(infos[0].fmt, 0);
  EXPECT_EQ(infos[1].fmt, 5);
  EXPECT_EQ(infos[2].fmt, 5);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(infos[i].order, i + 1);
  EXPECT_EQ(infos[2].sourceid, 4);
  EXPECT_EQ(infos[2].xPos, 10);
  EXPECT_EQ(infos[2].dstH, 200);

  VirtualLayerInfo defaults[2] = {};
  defaults[1].clipRight = 99;  // left as it was
  // clipRight is not written here, so a caller must initialise the infos first, as the empty
  // braces above do.
  DefaultLayerInfos(1280, 720, defaults);
  EXPECT_EQ(defaults[0].sourceid, 1);
  EXPECT_EQ(defaults[1].sourceid, 7);
  EXPECT_EQ(defaults[1].fmt, 5);
  EXPECT_EQ(defaults[1].dstW, 1280);
  EXPECT_EQ(defaults[1].clipRight, 99);
}

TEST(LayerLayout, ScreenStyleTable) {
  const LayerItem first = Item(1, 0, 0, 0, 1280, 720);
  // A zero width and height is what makes an item hidden.
  const LayerItem hidden = Item(2, 1, 0, 0, 0, 0);
  struct {
    const char* what;
    std::vector<LayerItem> items;
    int sourceId, style;
  } rows[] = {
      {"one shown beside a hidden one", {first, hidden, Item(5, 2, 10, 20, 300, 200)}, 5, 1},
      {"the only shown one at x 0", {first, hidden, Item(5, 2, 0, 0, 640, 360)}, -1, 1},
      {"two shown", {first, Item(4, 1, 10, 20, 30, 40), Item(5, 2, 10, 20, 300, 200)}, -1, 0},
      {"one item", {first}, -1, 0},
      {"all hidden", {first, hidden, hidden}, -1, 0},
  };
  // The first item does not count as shown. Style 1 needs exactly one visible item after it, and
  // the id is reported for the one at 10, 20 but is -1 for the one at 0, 0.
  for (const auto& row : rows) {
    ScreenStyle s = CheckScreenStyle(row.items.data(), static_cast<int>(row.items.size()));
    EXPECT_EQ(s.sourceId, row.sourceId) << row.what;
    EXPECT_EQ(s.style, row.style) << row.what;
  }
}

}  // namespace

namespace {

// A picture unit put into a packet with the 15-byte extension, then the
// layout behind it; the reader must find the unit's bytes untouched and
// the layout whole, whatever start code the unit had.
TEST(LayerLayoutTest, LayoutBehindAPacketLeavesTheUnitWhole) {
  const std::vector<LayerItem> items = {Item(1, 1, 0, 0, 640, 360), Item(7, 2, 0, 0, 640, 360)};
  struct Case {
    const char* name;
    std::vector<uint8_t> unit;
  };
  // The last data byte of a KP picture is its index, often zero.
  const Case cases[] = {
      {"four-byte start code", {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0x00}},
      {"three-byte start code", {0, 0, 1, 0x41, 0x9a, 0x12, 0x34, 0x07}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VideoPacketFields fields{640, 360, 3, 0, 1234};
    std::vector<uint8_t> packet = WriteVideoPacket(c.unit.data(), c.unit.size(), fields);
    ASSERT_FALSE(packet.empty());
    const int plain = static_cast<int>(packet.size());
    // The packet grows by 2 + 44 = 46 bytes before the call, because AddLayoutToPacket writes in
    // place within the capacity it is given and returns the new total size.
    packet.resize(packet.size() + LayoutBytes(2));
    ASSERT_EQ(AddLayoutToPacket(packet.data(), plain, static_cast<int>(packet.size()), items.data(), 2),
              static_cast<int>(packet.size()));
    VideoPacketInfo info;
    ASSERT_EQ(ReadVideoPacket(packet.data(), static_cast<int>(packet.size()), 0, 0, &info,
                              PacketExtension::kWithLayout), 0);
    EXPECT_EQ(info.codec, kCodecH264Kp);
    EXPECT_EQ(info.timestamp, 1234);
    EXPECT_EQ(info.extension[0], 2);  // kind: with layout
    // Byte 2 is 1 only after a three-byte start code. The reader hands back a four-byte code in
    // both cases, so the lengths are 9 - 4 + 4 = 9 and 8 - 3 + 4 = 9.
    const size_t code = c.unit[2] == 1 ? 3 : 4;
    ASSERT_EQ(static_cast<size_t>(info.length), c.unit.size() - code + 4);
    EXPECT_TRUE(std::equal(c.unit.begin() + static_cast<long>(code), c.unit.end(), info.data + 4));
    LayerItem read[kMaxLayoutItems];
    int count = 0;
    // ReadLayout takes the whole extension, including the 15 bytes before the layout.
    ASSERT_EQ(ReadLayout(info.extension, info.extensionLength, read, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(read[0], items[0]);
    EXPECT_EQ(read[1], items[1]);
  }
}

TEST(LayerLayoutTest, LayoutIsNotPutBehindWhatIsNotAPlainPicturePacket) {
  const LayerItem item = Item(1, 1, 0, 0, 64, 64);
  const uint8_t unit[] = {0, 0, 0, 1, 0x65, 0x11, 0x22};
  std::vector<uint8_t> picture = WriteVideoPacket(unit, sizeof unit, VideoPacketFields{64, 64, 3, 0, 1});
  const uint8_t sps[] = {0, 0, 0, 1, 0x67, 0x42, 0x00};
  std::vector<uint8_t> parameter_set = WriteVideoPacket(sps, sizeof sps, VideoPacketFields{64, 64, 3, 0, 1});
  ASSERT_FALSE(picture.empty());
  ASSERT_FALSE(parameter_set.empty());
  const int room = 256;
  // Both buffers really hold 256 bytes, so the capacity passed below is true; the packet's own
  // size is given separately.
  picture.resize(room);
  parameter_set.resize(room);
  // A 4-byte header, the 7-byte unit and the 15-byte extension make 26.
  const int plain = 4 + 7 + 15;
  struct Case {
    const char* name;
    std::vector<uint8_t>* packet;
    int size;
    int capacity;
    int count;
  };
  // The size must match the header's 26 exactly, so 27 and 25 are both refused. One layout entry
  // needs 26 + 24 = 50 bytes, and the row without room offers 49.
  const Case cases[] = {
      {"no extension", &parameter_set, 4 + 7, room, 1},
      {"size beyond the header", &picture, plain + 1, room, 1},
      {"size short of the header", &picture, plain - 1, room, 1},
      {"no room for the layout", &picture, plain, plain + LayoutBytes(1) - 1, 1},
      {"capacity below the size", &picture, plain, plain - 1, 1},
      {"too many items", &picture, plain, room, kMaxLayoutItems + 1},
  };
  const LayerItem many[kMaxLayoutItems + 1] = {item, item, item, item, item, item, item, item, item, item, item};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share two buffers, so a refusal must change no byte, spare room included, or the
    // next row would start from a damaged packet.
    const std::vector<uint8_t> before = *c.packet;
    EXPECT_EQ(AddLayoutToPacket(c.packet->data(), c.size, c.capacity, many, c.count), -1);
    EXPECT_EQ(*c.packet, before);
  }
  EXPECT_EQ(AddLayoutToPacket(nullptr, plain, room, &item, 1), -1);
}

}  // namespace
