#include "desktop_budget.h"

#include <gtest/gtest.h>

#include <vector>

using softkpplug::DesktopBudget;

namespace {

enum class Expect { skipped, dropped, delivered };

struct Step {
  uint64_t at_ms;
  int32_t bytes;       // what the encoder produced (unused when skipped)
  int32_t coded_type;  // 1 IDR, 3 P
  Expect expect;
  bool idr_next;       // the next picture is asked for as an IDR
};

struct Case {
  const char* name;
  int32_t bitrate, fps;
  std::vector<Step> steps;
};

// 8000 bit/s is a budget of 1000 bytes per window; at 10 fps a picture's
// share is 100 bytes. Times count from the first picture (the first reset).
TEST(DesktopBudgetTest, SkipsDropsAndIdrRequests) {
  const Expect S = Expect::skipped, X = Expect::dropped, D = Expect::delivered;
  const std::vector<Case> cases = {
      {"skips once less than a picture's share is left",
       8000, 10,
       {{0, 500, 1, D, false}, {100, 400, 3, D, false},  // 900 bytes: 100 left, not less
        {200, 1, 3, D, false},                           // 901: 99 left
        {300, 0, 0, S, false}, {900, 0, 0, S, false},
        {1000, 300, 3, D, false}}},                      // a new window
      {"the 115 % rule is off in the first window after a reset",
       8000, 10,
       {{0, 1200, 1, D, false},                         // past 1150, window 0
        {1000, 1200, 1, X, true},                       // window 1: thrown, IDR next
        {1100, 600, 1, D, false},
        {2000, 1200, 1, D, false}}},                    // reset: window 0 again
      {"twice the budget is thrown in a later window",
       8000, 10,
       {{0, 2000, 1, D, false}, {1000, 2000, 1, X, true}}},
      {"a P picture after a thrown one is thrown too",
       8000, 10,
       {{0, 100, 1, D, false}, {1000, 100, 1, D, false}, {1100, 1200, 3, X, true},
        {1200, 300, 3, X, true}, {1300, 300, 1, D, false}, {1400, 300, 3, D, false}}},
      {"the picture that makes the over-count 2 is thrown, in any window",
       8000, 10,
       {{0, 2100, 1, D, false},     // over-count 1, delivered in window 0
        {1000, 1200, 1, X, true},   // window 1, past 115 %
        {2000, 2100, 3, X, true},   // reset; over-count 1, a P after a thrown one
        {2100, 2100, 1, X, true},   // over-count 2
        {2200, 300, 1, D, false}}},
      {"nothing produced counts for nothing",
       8000, 10,
       {{0, 0, 3, D, false}, {100, -1, 3, D, false}, {200, 950, 1, D, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopBudget budget(c.bitrate, c.fps);
    const uint64_t base = 50000;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(testing::Message() << "step " << i << " at " << step.at_ms);
      const bool admitted = budget.admit(base + step.at_ms);
      if (step.expect == Expect::skipped) {
        EXPECT_FALSE(admitted);
        EXPECT_FALSE(budget.idr_wanted());
        continue;
      }
      ASSERT_TRUE(admitted);
      const DesktopBudget::Outcome outcome = budget.account(step.bytes, step.coded_type);
      if (step.bytes <= 0) {
        EXPECT_EQ(outcome, DesktopBudget::Outcome::nothing);
        continue;
      }
      EXPECT_EQ(outcome, step.expect == Expect::dropped ? DesktopBudget::Outcome::dropped
                                                        : DesktopBudget::Outcome::delivered);
      EXPECT_EQ(budget.idr_wanted(), step.idr_next);
    }
  }
}

}  // namespace
