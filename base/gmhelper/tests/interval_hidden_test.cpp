// A program whose only other copy of the base helpers is in a library with a
// version script that hides all of its names but its function and the
// settings' accessor, and which exports nothing itself: the settings a test
// makes here reach that library's intervals.
#include <gtest/gtest.h>

#include <cstdint>

#include "base/gmhelper/gm_interval.h"

// From interval_probe_lib.cpp, built here with interval_hidden_lib.map.
extern "C" uint32_t interval_probe_five_seconds();

TEST(IntervalHiddenLibrary, SettingsReachALibraryThatHidesAllElse) {
  gm::testing::set_interval_scale(0.01);
  EXPECT_EQ(interval_probe_five_seconds(), 50u);
  gm::testing::replace_interval("test.five_seconds", 7);
  EXPECT_EQ(interval_probe_five_seconds(), 7u);
  gm::testing::reset_intervals();
  EXPECT_EQ(interval_probe_five_seconds(), 5000u);
}
