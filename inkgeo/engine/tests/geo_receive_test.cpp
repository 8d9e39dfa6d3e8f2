// Received shape packets become drawing steps; the sharer's relay hints.
#include "inkgeo/engine/geo_receive.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the translation from wire codes to drawing values: status 2 becomes a move, colour index
// 22 opaque black and pen code 4 a width of 3. The step is also marked as remote, and keeps the
// identity and sequence of the command.
TEST(DrawActionFromCmd, CurveSegmentBecomesAStep) {
  GlobalSourceManage palette;
  GEO_CmdDrawCurv c;
  c.ownerId = 2, c.penCode = 4, c.sourceId = 3, c.cmdStatus = 2, c.colorIndex = 22;
  c.firstPoint = {1, 2}, c.secondPoint = {3, 4}, c.geoId = 9, c.optSequence = 77;
  GEO_DrawActionParam a = DrawActionFromCmd(c, 1401, palette);
  EXPECT_EQ(a.streamId, 1401);
  EXPECT_EQ(a.sourceId, 3);
  EXPECT_EQ(a.ownerId, 2);
  EXPECT_EQ(a.geoId, 9);
  EXPECT_EQ(a.optSequence, 77);
  EXPECT_EQ(a.fromRemote, 1);
  EXPECT_EQ(a.geoType, 2);
  EXPECT_EQ(a.mouseStatus, GEO_MOUSE_MOVE);
  EXPECT_EQ(a.color, 0xff000000u);
  EXPECT_EQ(a.lineWidth, 3);
  EXPECT_EQ(a.firstPoint, (GEO_Point{1, 2}));
  EXPECT_EQ(a.currentPoint, (GEO_Point{3, 4}));
}

// Fields of the step change meaning with the shape: lineWidth holds a pen width for lines and
// rectangles, the text size for text and the laser size for the laser. The step is overwritten for
// each shape, so each group of checks belongs to the conversion just above it.
TEST(DrawActionFromCmd, EachShapeTakesItsOwnFields) {
  GlobalSourceManage palette;
  GEO_CmdDrawLine line;
  line.geoType = 1, line.penCode = 0, line.colorIndex = 0, line.cmdStatus = 3;
  line.startPoint = {5, 5}, line.endPoint = {9, 9};
  GEO_DrawActionParam a = DrawActionFromCmd(line, 1301, palette);
  EXPECT_EQ(a.geoType, 1);
  EXPECT_EQ(a.lineWidth, 100);        // code 0
  EXPECT_EQ(a.color, 0xff000000u);    // index 0
  EXPECT_EQ(a.mouseStatus, GEO_MOUSE_UP);
  EXPECT_EQ(a.currentPoint, (GEO_Point{9, 9}));

  GEO_CmdDrawRect rect;
  rect.geoType = 20, rect.penCode = 5, rect.colorIndex = 1, rect.cmdStatus = 1, rect.rect = {1, 2, 3, 4};
  a = DrawActionFromCmd(rect, 1401, palette);
  EXPECT_EQ(a.geoType, 20);
  EXPECT_EQ(a.lineWidth, 6);
  EXPECT_EQ(a.color, 0xfffbfbfbu);
  EXPECT_EQ(a.rect, (GEO_Rect{1, 2, 3, 4}));

  GEO_CmdDrawFlag flag;
  flag.geoType = 14, flag.rect = {1, 1, 167, 167};
  // A flag command is converted without a palette and sets no status; its step is a placement,
  // complete at once.
  a = DrawActionFromCmd(flag, 1401);
  EXPECT_EQ(a.geoType, 14);
  EXPECT_EQ(a.mouseStatus, GEO_MOUSE_PLACE);

  GEO_CmdDrawText text;
  // The step's text points into this command, so the command must live as long as the step is
  // used.
  ASSERT_EQ(text.SetText("abc", 3), 0);
  text.textSize = 24, text.fontCode = 2, text.colorIndex = 7;
  a = DrawActionFromCmd(text, 1401, palette);
  EXPECT_EQ(a.geoType, 7);
  EXPECT_EQ(a.lineWidth, 24);
  EXPECT_EQ(a.fontType, 2);
  EXPECT_EQ(a.color, 0xff1a98fcu);
  EXPECT_EQ(a.textLength, 3);
  EXPECT_STREQ(a.text, "abc");
  EXPECT_EQ(a.mouseStatus, GEO_MOUSE_PLACE);

  GEO_CmdLaserPen laser;
  // A laser command has a single point, which becomes both the first and the current point of the
  // step.
  laser.cmdStatus = 1, laser.laserSize = 9, laser.point = {40, 50};
  a = DrawActionFromCmd(laser, 1401);
  EXPECT_EQ(a.geoType, 22);
  EXPECT_EQ(a.lineWidth, 9);
  EXPECT_EQ(a.firstPoint, (GEO_Point{40, 50}));
  EXPECT_EQ(a.currentPoint, (GEO_Point{40, 50}));
}

// A curve packet with just the bytes the relay hint depends on: command 1, the status in byte 2
// and the sequence in bytes 14 and 15, low byte first. The full 16 bytes matter, because a shorter
// curve gets no hint.
Bytes Curve(uint8_t status, uint16_t sequence) {
  Bytes b(16, 0);
  b[0] = 1, b[2] = status, b[14] = static_cast<uint8_t>(sequence), b[15] = static_cast<uint8_t>(sequence >> 8);
  return b;
}
// The same for command 3, whose status sits in byte 3 and whose sequence is in bytes 7 and 8.
Bytes Rect(uint8_t status, uint16_t sequence) {
  Bytes b(17, 0);
  b[0] = 3, b[3] = status, b[7] = static_cast<uint8_t>(sequence), b[8] = static_cast<uint8_t>(sequence >> 8);
  return b;
}
// Command 8 keeps its sequence in bytes 2 and 3, ahead of the status in byte 4.
Bytes Move(uint8_t status, uint16_t sequence) {
  Bytes b = {8, 1, static_cast<uint8_t>(sequence), static_cast<uint8_t>(sequence >> 8), status, 0};
  return b;
}

// Status and sequence parity decide together. A continuing curve step gets flag 0 and wait 100 on
// an odd sequence, but 1 and 300 on an even one. Starts differ by kind: an odd curve start has
// flag 1, an odd rectangle start flag 0. Moves vary in the wait alone: 50 for an odd continuation,
// 800 for an odd end, 300 for an even continuation.
TEST(RelayDelivery, HintsByCommandStatusAndSequence) {
  struct Case {
    const char* name;
    Bytes packet;
    int32_t flag, wait;
  } table[] = {
      {"curve start, odd", Curve(1, 3), 1, 300},
      {"curve continue, even", Curve(2, 4), 1, 300},
      {"curve continue, odd", Curve(2, 5), 0, 100},
      {"laser continue, odd", {14, 2, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0}, 0, 100},
      {"laser end, odd", {14, 3, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0}, 1, 300},
      {"rect start, odd", Rect(1, 3), 0, 100},
      {"rect end, odd", Rect(3, 3), 1, 300},
      {"rect continue, even", Rect(2, 2), 1, 300},
      {"flag", {4}, 1, 300},
      {"text", {5}, 1, 600},
      {"delete", {9}, 1, 600},
      {"background", {16}, 1, 600},
      {"sync", {15}, 1, 300},
      {"move continue, odd", Move(2, 1), 1, 50},
      {"move end, odd", Move(3, 1), 1, 800},
      {"move continue, even", Move(2, 2), 1, 300},
  };
  for (const Case& c : table) {
    GeoDelivery d;
    // Stops at the first packet without a hint, since d would hold nothing worth comparing.
    ASSERT_TRUE(RelayDeliveryOf(c.packet.data(), static_cast<int32_t>(c.packet.size()), &d)) << c.name;
    EXPECT_EQ(d.flag, c.flag) << c.name;
    EXPECT_EQ(d.wait, c.wait) << c.name;
  }
}

// Covers two reasons for no hint: command bytes that get none, and packets too short for the
// fields their hint needs, such as a 15-byte curve, a 5-byte move or no bytes at all.
TEST(RelayDelivery, NotRelayedOrTooShort) {
  Bytes shortCurve = Curve(1, 0);
  shortCurve.pop_back();
  for (const Bytes& packet :
       {Bytes{11}, Bytes{12}, Bytes{13}, Bytes{17}, Bytes{0}, Bytes{0x41}, Bytes{}, shortCurve, Bytes{8, 1, 0, 0, 3}}) {
    // Preset so that the check below shows a refusal leaves the caller's wait alone.
    GeoDelivery d{7, 7};
    EXPECT_FALSE(RelayDeliveryOf(packet.data(), static_cast<int32_t>(packet.size()), &d));
    EXPECT_EQ(d.wait, 7);
  }
}

}  // namespace
