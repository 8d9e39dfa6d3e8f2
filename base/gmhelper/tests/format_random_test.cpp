#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "base/gmhelper/gm_clock.h"
#include "base/gmhelper/gm_format.h"
#include "base/gmhelper/gm_random.h"

TEST(GMFormat, LargeFormatterCutsAt1023) {
  char buffer[kGMFormatLarge];
  std::string text(1500, 'z');
  EXPECT_EQ(GMFormat1024(buffer, "%s", text.c_str()), buffer);
  EXPECT_EQ(std::strlen(buffer), 1023u);
  GMFormat1024(buffer, "%d-%s", 42, "ok");
  EXPECT_STREQ(buffer, "42-ok");
}

TEST(GMFormat, ShortFormattersRefuseTextsThatDoNotFit) {
  char hundred[kGMFormatShort];
  EXPECT_EQ(GMFormat100(hundred, "%u", 12345u), 5);
  EXPECT_STREQ(hundred, "12345");
  EXPECT_EQ(GMFormat100(hundred, "%s", std::string(99, 'a').c_str()), 99);
  EXPECT_EQ(GMFormat100(hundred, "%s", std::string(100, 'a').c_str()), -1);
  EXPECT_STREQ(hundred, "");

  char tiny[kGMFormatTiny];
  EXPECT_EQ(GMFormat32(tiny, "%llu", 18446744073709551615ull), 20);
  EXPECT_EQ(GMFormat32(tiny, "%s", std::string(32, 'a').c_str()), -1);
  EXPECT_STREQ(tiny, "");
}

TEST(GMSharedRandom, SequenceFromSeedOne) {
  gm::testing::set_random_seed(1);
  EXPECT_EQ(GMSharedRandom(), 41);
  EXPECT_EQ(GMSharedRandom(), 18467);
  for (int i = 0; i < 1000; ++i) {
    int value = GMSharedRandom();
    ASSERT_GE(value, 0);
    ASSERT_LE(value, 32767);
  }
}

TEST(GMClock, WallClockIsUnixTimeAndMonotonicNeverGoesBack) {
  // The bounds come from the precise system clock: time() reads a coarse
  // copy of it that lags by up to a timer tick, so a wall clock read just
  // past a whole second fell after time() + 1 s.
  const auto unix_ms = [] {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
  };
  uint64_t before = unix_ms();
  uint64_t wall = GMWallClockMs();
  uint64_t after = unix_ms();
  EXPECT_GE(wall, before);
  EXPECT_LE(wall, after);
  uint64_t first = GMMonotonicMs();
  EXPECT_GE(GMMonotonicMs(), first);
}
