/*
 * Pins the numeric values of the codec type, rate and pixel format codes, so that a change in how
 * characters are packed shows up.
 */
#include <gtest/gtest.h>

#include "codec/codec_types.h"

TEST(CodecTypes, FourCharacterCodesPutFirstCharacterHighest) {
  struct Case {
    uint32_t code, value;
  } cases[] = {
      {codec::kType264Soft, 0x32363473},   {codec::kType264Hard, 0x32363468},
      {codec::kTypeVp8Soft, 0x56503873},   {codec::kTypeHevcSoft, 0x56503869},
      {codec::kType264KpSoft, 0x3236342b}, {codec::kType264KpHard, 0x696e6c2b},
      {codec::kType265Nvidia, 0x3236354e}, {codec::kTypeAac, 0x00616163},
      {codec::kTypeOpus, 0x6f707573},      {codec::kTypeSpeex, 0x00737078},
      {codec::kTypeCng, 0x00636e67},       {codec::kRateCbr, 0x43425220},
      {codec::kPixI420, 0x69343230},       {codec::kPixMjpg, 0x6d6a7067},
  };
  for (const Case& c : cases) EXPECT_EQ(c.code, c.value);
  // The same three letters in another order must give another code, which a plain sum of
  // characters would not.
  EXPECT_NE(codec::fourcc("caa"), codec::kTypeAac);
  EXPECT_NE(codec::fourcc("aca"), codec::kTypeAac);
}
