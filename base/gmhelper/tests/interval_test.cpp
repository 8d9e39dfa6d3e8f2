#include "base/gmhelper/gm_interval.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// From a shared library of its own copy of the helpers (interval_probe_lib.cpp).
extern "C" uint32_t interval_probe_five_seconds();

namespace {

constexpr GMInterval kFiveSeconds{"test.five_seconds", 5000};
constexpr GMInterval kShort{"test.short", 50};
constexpr GMInterval kZero{"test.zero", 0};

class IntervalTest : public ::testing::Test {
 protected:
  void TearDown() override { gm::testing::reset_intervals(); }
};

}  // namespace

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
  gm::testing::set_interval_scale(0.1);
  gm::testing::replace_interval("test.five_seconds", 7);
  EXPECT_EQ(kFiveSeconds.ms(), 7u);
  EXPECT_EQ(kShort.ms(), 5u);
  gm::testing::reset_intervals();
  EXPECT_DOUBLE_EQ(gm::testing::interval_scale(), 1.0);
  {
    gm::testing::ScopedIntervalScale scoped(0.2);
    EXPECT_EQ(kFiveSeconds.ms(), 1000u);
  }
  EXPECT_DOUBLE_EQ(gm::testing::interval_scale(), 1.0);
}

// A test's settings reach the copy of every library in the process, also
// one made before the library's first use of the interval.
TEST_F(IntervalTest, SettingsReachEveryLibrarysCopy) {
  gm::testing::set_interval_scale(0.01);
  EXPECT_EQ(interval_probe_five_seconds(), 50u);
  gm::testing::replace_interval("test.five_seconds", 7);
  EXPECT_EQ(interval_probe_five_seconds(), 7u);
  gm::testing::reset_intervals();
  EXPECT_EQ(interval_probe_five_seconds(), 5000u);
  {
    gm::testing::ScopedIntervalScale scoped(2);
    EXPECT_EQ(interval_probe_five_seconds(), 10000u);
  }
  EXPECT_EQ(interval_probe_five_seconds(), 5000u);
}

// Nothing in the environment changes an interval, in this process or in a
// library's copy. Run by CTest a second time with REPLAYER_INTERVAL_SCALE
// set before the first interval is read (gmhelper_interval_env), where the
// helpers once took it as their factor.
TEST_F(IntervalTest, EnvironmentChangesNothing) {
  const char* given = std::getenv("REPLAYER_INTERVAL_SCALE");
  const std::string kept = given != nullptr ? given : "";
  for (const char* text : {"0.001", "1e30", "0.01", "20", "0", "-1", "abc", ""}) {
    ::setenv("REPLAYER_INTERVAL_SCALE", text, 1);
    EXPECT_EQ(kFiveSeconds.ms(), 5000u) << text;
    EXPECT_EQ(interval_probe_five_seconds(), 5000u) << text;
    EXPECT_EQ(kShort.ms(), 50u) << text;
    EXPECT_DOUBLE_EQ(gm::testing::interval_scale(), 1.0) << text;
  }
  if (given != nullptr) {
    ::setenv("REPLAYER_INTERVAL_SCALE", kept.c_str(), 1);
  } else {
    ::unsetenv("REPLAYER_INTERVAL_SCALE");
  }
}
