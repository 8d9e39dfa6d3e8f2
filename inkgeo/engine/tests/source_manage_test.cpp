// Packet ids and the colour palette.
#include "inkgeo/engine/source_manage.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// UpdatePacketId steps by one through 0 to 0xfffe; 0xffff is skipped, so 0xfffe is followed by 0.
TEST(PacketId, RunsFrom0To0xfffeAndWrapsTo0) {
  GlobalSourceManage m;
  EXPECT_EQ(m.GetPacketId(), 0);
  EXPECT_TRUE(m.IsChanged());
  struct Case {
    uint16_t from, next;
  } table[] = {{0, 1}, {0x7fff, 0x8000}, {0xfffd, 0xfffe}, {0xfffe, 0}};
  for (const Case& c : table) {
    m.SetPacketId(c.from);
    // Cleared because a new manager already reports a change; only then does the check below prove
    // that UpdatePacketId sets the flag itself.
    m.SetChanged(false);
    m.UpdatePacketId();
    EXPECT_EQ(m.GetPacketId(), c.next) << c.from;
    EXPECT_TRUE(m.IsChanged());
  }
  // A 0xffff set from outside is never handed out.
  m.SetPacketId(0xffff);
  // The read alone gives 0 here, with no update before it. The id is set again afterwards so that
  // the update path also starts from 0xffff.
  EXPECT_EQ(m.GetPacketId(), 0);
  m.SetPacketId(0xffff);
  m.UpdatePacketId();
  EXPECT_EQ(m.GetPacketId(), 0);
}

TEST(ManagerActor, StoresWhatTheHostSets) {
  GlobalSourceManage m;
  EXPECT_EQ(m.GetManagerActor(), 0);
  // The 0 returned is a status, not the stored actor, which the getter then gives as 1.
  EXPECT_EQ(m.SetManagerActor(GlobalSourceManage::GEO_WhiteBoardManager), 0);
  EXPECT_EQ(m.GetManagerActor(), 1);
}

TEST(Palette, TheTwentyEightColours) {
  struct Case {
    uint8_t index;
    uint32_t color;
  } table[] = {
      {1, 0xfffbfbfb},  {2, 0xffb657ff},  {3, 0xfffd28fc},  {4, 0xfffda128},  {5, 0xffd9ff00},  {6, 0xff00ffff},
      {7, 0xff1a98fc},  {8, 0xffa0a0a0},  {9, 0xff9525fb},  {10, 0xfffc3582}, {11, 0xfffd7222}, {12, 0xfffff700},
      {13, 0xff22c6c5}, {14, 0xff0062ff}, {15, 0xff2d2d2d}, {16, 0xff6b0091}, {17, 0xffff154c}, {18, 0xfff03c00},
      {19, 0xfff5c800}, {20, 0xff00ff66}, {21, 0xff0015fa}, {22, 0xff000000}, {23, 0xff5800d4}, {24, 0xffc615b5},
      {25, 0xfffc0d1b}, {26, 0xff91d329}, {27, 0xff1ec556}, {28, 0xff03109e},
  };
  GlobalSourceManage m;
  std::set<uint32_t> distinct;
  for (const Case& c : table) {
    // Checks both directions, for example 22 to 0xff000000 and back. The cast prints the index as
    // a number, since a uint8_t would stream as a character.
    EXPECT_EQ(m.GetColor(c.index), c.color) << int(c.index);
    EXPECT_EQ(m.TransColor(c.color), c.index) << std::hex << c.color;
    distinct.insert(c.color);
  }
  // A repeated colour would shrink the set and leave TransColor with two possible indices.
  EXPECT_EQ(distinct.size(), 28u);
}

TEST(Palette, ColoursOutsideTravelAsZeroAndArriveBlack) {
  GlobalSourceManage m;
  // Exact match only: alpha counts, no nearest colour.
  for (uint32_t color : {0x00000000u, 0x00fbfbfbu, 0xfffbfbfau, 0x80000000u}) EXPECT_EQ(m.TransColor(color), 0);
  // The valid indices are 1 to 28, so these fall on both sides. The black they give equals entry
  // 22, so a colour sent as 0 can't be told from real black on arrival.
  for (uint8_t index : {0, 29, 255}) EXPECT_EQ(m.GetColor(index), 0xff000000u) << int(index);
}

}  // namespace
