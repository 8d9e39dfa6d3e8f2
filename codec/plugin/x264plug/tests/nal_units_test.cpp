/*
 * Checks the unit parser on small hand-built byte arrays: the type read from a leading unit under
 * both syntaxes, which types count as key units, and the exact offsets found when walking a
 * buffer.
 */
#include "nal_units.h"

#include <gtest/gtest.h>

#include <vector>

using x264plug::NalSyntax;

TEST(NalUnits, FirstUnitTypeIsBoundedByTheFrame) {
  // The same header byte reads differently per syntax: H.264 takes the low five bits, HEVC the six
  // bits above the lowest. 0x67 is thus 7 or 51, and 0x40 is 0 or 32.
  struct Case {
    std::vector<uint8_t> bytes;
    int h264, hevc;
  } cases[] = {
      {{0, 0, 0, 1, 0x67, 0x42}, 7, 51},
      {{0, 0, 1, 0x65}, 5, -1},  // HEVC needs a two-byte header
      {{0, 0, 0, 1, 0x40, 0x01}, 0, 32},
      {{0, 0, 0, 1}, -1, -1},    // start code only
      {{0, 0, 1}, -1, -1},
      {{0, 0, 2, 0x65}, -1, -1},
      {{0x65, 0, 0, 1}, -1, -1},
      {{}, -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(x264plug::first_nal_type(NalSyntax::h264, c.bytes.data(), c.bytes.size()), c.h264);
    EXPECT_EQ(x264plug::first_nal_type(NalSyntax::hevc, c.bytes.data(), c.bytes.size()), c.hevc);
  }
  EXPECT_EQ(x264plug::first_nal_type(NalSyntax::h264, nullptr, 8), -1);
}

TEST(NalUnits, KeyUnits) {
  for (int type : {5, 7, 8}) EXPECT_TRUE(x264plug::is_key_nal(NalSyntax::h264, type));
  for (int type : {1, 6, 9, -1}) EXPECT_FALSE(x264plug::is_key_nal(NalSyntax::h264, type));
  for (int type : {32, 33, 34}) EXPECT_TRUE(x264plug::is_key_nal(NalSyntax::hevc, type));
  // An HEVC IDR slice alone does not end discarding: parameter sets do.
  for (int type : {19, 20, 1, 39}) EXPECT_FALSE(x264plug::is_key_nal(NalSyntax::hevc, type));
}

TEST(NalUnits, WalksUnitsWithThreeAndFourByteStartCodes) {
  // The stray 9 is skipped, so the first unit begins at 1, on the first zero of its four-byte
  // start code. Its end, 8, is where the next start code begins. The last start code fills 13 to
  // 15, leaving header and end both at 16, the buffer's size.
  std::vector<uint8_t> bytes = {9, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 1};
  std::vector<x264plug::NalSpan> units;
  x264plug::NalSpan unit;
  for (size_t from = 0; x264plug::next_nal(bytes.data(), bytes.size(), from, unit); from = unit.end)
    units.push_back(unit);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].begin, 1u);
  EXPECT_EQ(units[0].header, 5u);
  EXPECT_EQ(units[0].end, 8u);
  EXPECT_EQ(units[1].header, 11u);
  EXPECT_EQ(units[1].end, 13u);
  EXPECT_EQ(units[2].header, 16u);  // empty unit at the end
  EXPECT_EQ(units[2].end, 16u);
}
