#include "base/gmhelper/gm_interval.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

constexpr GMInterval kFiveSeconds{"test.five_seconds", 5000};
constexpr GMInterval kShort{"test.short", 50};
constexpr GMInterval kZero{"test.zero", 0};

class IntervalTest : public ::testing::Test {
 protected:
  void TearDown() override { gm::testing::reset_intervals(); }
};

}  // namespace

TEST(IntervalScale, EnvironmentTextsThatCount) {
  struct Case {
    const char* text;
    double scale;
  } cases[] = {
      {"0.01", 0.01}, {"2", 2.0},   {nullptr, 1.0}, {"", 1.0},    {"abc", 1.0},
      {"0", 1.0},     {"-1", 1.0},  {"inf", 1.0},   {"nan", 1.0}, {"0.5x", 1.0},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(gm::testing::parse_interval_scale(c.text), c.scale) << (c.text ? c.text : "null");
}

TEST_F(IntervalTest, ScaledValuesNeverRoundToZero) {
  static_assert(kFiveSeconds.nominalMs() == 5000);
  gm::testing::set_interval_scale(0.01);
  EXPECT_EQ(kFiveSeconds.ms(), 50u);
  EXPECT_EQ(kShort.ms(), 1u);  // 0.5 ms would be 0
  EXPECT_EQ(kZero.ms(), 0u);
  gm::testing::set_interval_scale(3);
  EXPECT_EQ(kFiveSeconds.ms(), 15000u);
}

TEST_F(IntervalTest, ReplacementWinsAndResetRestores) {
  double from_environment = gm::testing::interval_scale();
  gm::testing::set_interval_scale(0.1);
  gm::testing::replace_interval("test.five_seconds", 7);
  EXPECT_EQ(kFiveSeconds.ms(), 7u);
  EXPECT_EQ(kShort.ms(), 5u);
  gm::testing::reset_intervals();
  EXPECT_DOUBLE_EQ(gm::testing::interval_scale(), from_environment);
  {
    gm::testing::ScopedIntervalScale scoped(0.2);
    EXPECT_EQ(kFiveSeconds.ms(), 1000u);
  }
  EXPECT_DOUBLE_EQ(gm::testing::interval_scale(), from_environment);
}

// Run by CTest a second time with REPLAYER_INTERVAL_SCALE=0.01 in the
// environment (test gmhelper_interval_env).
TEST_F(IntervalTest, ScaleFromEnvironment) {
  const char* text = std::getenv("REPLAYER_INTERVAL_SCALE");
  if (text == nullptr) GTEST_SKIP() << "REPLAYER_INTERVAL_SCALE not set";
  EXPECT_DOUBLE_EQ(gm::testing::interval_scale(), gm::testing::parse_interval_scale(text));
  EXPECT_EQ(kFiveSeconds.ms(), uint32_t(5000 * gm::testing::parse_interval_scale(text) + 0.5));
}
