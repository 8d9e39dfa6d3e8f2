// The repeated-line limit: a burst per window passes, the rest is counted
// and reported by the next line that passes.
#include "base/gmhelper/log_rate_limit.h"

#include <gtest/gtest.h>

namespace {

TEST(LogRateLimit, BurstPerWindowAndTheHeldBackCount) {
  LogRateLimit limit(2, 1000);
  struct Step {
    const char* what;
    uint64_t now;
    bool passes;
    uint64_t suppressed;  // when it passes
  } steps[] = {
      {"first", 0, true, 0},
      {"second in the window", 10, true, 0},
      {"third held back", 20, false, 0},
      {"fourth held back", 999, false, 0},
      {"new window: passes with the count", 1000, true, 2},
      {"second of the new window", 1001, true, 0},
      {"held back again", 1500, false, 0},
      {"a clock that went back starts a window", 5, true, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    uint64_t suppressed = 99;
    EXPECT_EQ(limit.allow(s.now, suppressed), s.passes);
    if (s.passes) {
      EXPECT_EQ(suppressed, s.suppressed);
    }
  }
}

}  // namespace
