/*
 * Checks the sample conversions against known codes, then over the whole 16-bit range, and last
 * with arguments they must refuse. The range test compresses all 65536 samples, expands them and
 * compares, then goes the other way from all 256 codes. In the first two tests a flag picks the
 * law, so both laws share one body.
 */
#include "g711.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace g711plug {
namespace {

TEST(G711Test, CodeTables) {
  struct Expand {
    bool alaw;
    uint8_t code;
    int16_t sample;
  } expands[] = {{false, 0xFF, 0},      {false, 0x7F, 0}, {false, 0x80, 32124},
                 {false, 0x00, -32124}, {true, 0xD5, 8},  {true, 0x55, -8}};
  for (const Expand& e : expands) {
    // Starts at 1 so that an expected 0 proves the function wrote the sample.
    int16_t out = 1;
    ASSERT_EQ(
        e.alaw ? g711_alaw_to_linear(&e.code, &out, 1) : g711_ulaw_to_linear(&e.code, &out, 1), 0);
    EXPECT_EQ(out, e.sample) << int(e.code);
  }
  struct Compress {
    bool alaw;
    int16_t sample;
    uint8_t code;
  } compresses[] = {{false, 0, 0xFF}, {false, 32767, 0x80}, {false, -32768, 0x00},
                    {true, 0, 0xD5},  {true, 32767, 0xAA},  {true, -32768, 0x2A}};
  for (const Compress& c : compresses) {
    uint8_t out = 0;
    ASSERT_EQ(
        c.alaw ? g711_linear_to_alaw(&c.sample, &out, 1) : g711_linear_to_ulaw(&c.sample, &out, 1),
        0);
    EXPECT_EQ(out, c.code) << c.sample;
  }
}

// Every 16-bit sample survives compression and expansion within the
// quantisation step of its segment (half a step: 1/32 of the magnitude).
TEST(G711Test, FullSixteenBitRoundTripWithinG711Error) {
  std::vector<int16_t> all(65536), back(65536);
  for (int i = 0; i < 65536; ++i) all[i] = int16_t(i - 32768);
  std::vector<uint8_t> codes(65536);
  for (bool alaw : {false, true}) {
    SCOPED_TRACE(alaw ? "A-law" : "u-law");
    ASSERT_EQ(alaw ? g711_linear_to_alaw(all.data(), codes.data(), 65536)
                   : g711_linear_to_ulaw(all.data(), codes.data(), 65536),
              0);
    ASSERT_EQ(alaw ? g711_alaw_to_linear(codes.data(), back.data(), 65536)
                   : g711_ulaw_to_linear(codes.data(), back.data(), 65536),
              0);
    int worst = 0;
    for (int i = 0; i < 65536; ++i) {
      const int x = all[i], error = std::abs(back[i] - x);
      // Steps widen with the magnitude, so the bound grows too. A-law sample 1000 gets max(8, 31)
      // + 1 = 32 and comes back as 1008; in µ-law it gets 1132 / 32 + 1 = 36 and comes back as
      // 988. The floor of 8 covers A-law near zero, where 0 returns as 8.
      const int bound = alaw ? std::max(8, std::abs(x) / 32) + 1 : (std::abs(x) + 132) / 32 + 1;
      if (error > bound) {
        ADD_FAILURE() << "sample " << x << " came back as " << back[i];
        // One report per law is enough; a broken converter could otherwise add thousands.
        break;
      }
      worst = std::max(worst, error);
    }
    EXPECT_GT(worst, 0);
    // Expansion then compression gives every code back (u-law has two zeros).
    for (int code = 0; code < 256; ++code) {
      uint8_t c = uint8_t(code), again = 0;
      int16_t s = 0;
      alaw ? g711_alaw_to_linear(&c, &s, 1) : g711_ulaw_to_linear(&c, &s, 1);
      alaw ? g711_linear_to_alaw(&s, &again, 1) : g711_linear_to_ulaw(&s, &again, 1);
      // µ-law 0x7F and 0xFF both expand to 0, and 0 compresses to 0xFF, so 0x7F cannot come back.
      if (!alaw && code == 0x7F) continue;
      EXPECT_EQ(again, c) << code;
    }
  }
}

TEST(G711Test, RefusesNullAndEmpty) {
  uint8_t code = 0;
  int16_t sample = 0;
  EXPECT_EQ(g711_ulaw_to_linear(nullptr, &sample, 1), -1);
  EXPECT_EQ(g711_alaw_to_linear(&code, nullptr, 1), -1);
  EXPECT_EQ(g711_linear_to_ulaw(&sample, &code, 0), -1);
  EXPECT_EQ(g711_linear_to_alaw(&sample, &code, -5), -1);
}

}  // namespace
}  // namespace g711plug
