#include <gtest/gtest.h>

#include <vector>

#include "recfeed/play_clock.h"

namespace recfeed {
namespace {

// A clock whose sleeps step a manual tick, counting the waited time.
struct SteppedClock {
  ManualMsTicks ticks{0xFFFFFF00u};  // crosses the tick's wrap during the test
  uint64_t slept = 0;
  PlayClock clock{ticks, [this](uint32_t ms) {
                    slept += ms;
                    ticks.advance(ms);
                  }};
  std::atomic<bool> running{true};
  uint64_t wait_for(uint64_t record_time) {
    uint64_t before = slept;
    EXPECT_EQ(clock.play_time_control(record_time, running), running.load());
    return slept - before;
  }
};

TEST(PlayClock, RecordsAreDueByTheirRecordTimes) {
  SteppedClock c;
  struct Step {
    const char* what;
    uint32_t passes;  // tick time that passes before the record
    uint64_t record_time;
    uint64_t waited;
  } steps[] = {
      {"the first record anchors the clock", 0, 10000, 0},
      {"300 ms later in the recording: waits 300 ms", 0, 10300, 300},
      {"time already passed is not waited again", 250, 10400, 0},
      {"a record before the anchor goes at once", 0, 9000, 0},
      // The clock stands at 550 ms past the anchor.
      {"499 ms ahead of the clock is waited for", 0, 10000 + 550 + 499, 499},
      {"500 ms ahead re-anchors without a wait", 0, 11049 + 500, 0},
      {"paced from the new anchor", 0, 11649, 100},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    c.ticks.advance(s.passes);
    EXPECT_EQ(c.wait_for(s.record_time), s.waited);
  }
}

TEST(PlayClock, ReanchorAndStop) {
  SteppedClock c;
  EXPECT_EQ(c.wait_for(1000), 0u);
  EXPECT_EQ(c.wait_for(1200), 200u);
  // After a pause the clock restarts from the next record.
  c.clock.reanchor();
  c.ticks.advance(5000);
  EXPECT_EQ(c.wait_for(1300), 0u);
  EXPECT_EQ(c.wait_for(1400), 100u);
  // A cleared running flag ends the wait at once.
  c.running = false;
  EXPECT_EQ(c.wait_for(1700), 0u);
}

// A seek asks the push thread to give up the wait for a record of the
// position it leaves: the wait ends before the next sleep, and says so.
TEST(PlayClock, AWaitGivenUpEndsBeforeTheNextSleep) {
  SteppedClock c;
  EXPECT_EQ(c.wait_for(1000), 0u);
  int looked = 0;
  const auto cut_after = [&](int sleeps) {
    looked = 0;
    return [&looked, sleeps] { return looked++ == sleeps; };
  };
  uint64_t before = c.slept;
  EXPECT_FALSE(c.clock.play_time_control(1300, c.running, {}, cut_after(0)));
  EXPECT_EQ(c.slept - before, 0u);
  before = c.slept;
  EXPECT_FALSE(c.clock.play_time_control(1300, c.running, {}, cut_after(120)));
  EXPECT_EQ(c.slept - before, 120u);
  // A record already due goes without asking.
  c.ticks.advance(500);
  looked = 0;
  EXPECT_TRUE(c.clock.play_time_control(1400, c.running, {}, [&looked] { return ++looked > 0; }));
  EXPECT_EQ(looked, 0);
}

// The push thread waits for a later tick than that of the last piece it put
// in before held frames count as due; the wait goes through the clock's
// sleep like the pacing waits.
TEST(PlayClock, WaitPastReturnsInTheFirstLaterTick) {
  struct Case {
    const char* what;
    uint32_t now;
    uint32_t tick;
    uint64_t waited;
  } cases[] = {
      {"a tick already past: no wait", 1000, 990, 0},
      {"the current tick: one ms", 1000, 1000, 1},
      {"a tick ahead: until just past it", 1000, 1003, 4},
      {"across the wrap", 0xFFFFFFFFu, 0xFFFFFFFFu, 1},
      {"past across the wrap: no wait", 2, 0xFFFFFFF0u, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    SteppedClock c;
    c.ticks.set(k.now);
    c.clock.wait_past(k.tick, c.running);
    EXPECT_EQ(c.slept, k.waited);
  }
  SteppedClock stopped;
  stopped.running = false;
  stopped.clock.wait_past(stopped.ticks.now() + 100, stopped.running);
  EXPECT_EQ(stopped.slept, 0u);
}

}  // namespace
}  // namespace recfeed

namespace recfeed {
namespace {

TEST(PlayTimeNotice, OncePerSecondOfRecordTime) {
  std::vector<uint64_t> sent;
  PlayTimeNotice notice([&](const DpTimeRange& r) {
    EXPECT_EQ(r.end, 60000u);
    sent.push_back(r.start);
  });
  struct Step {
    uint64_t t;
    bool paced;
  } steps[] = {{5000, true}, {5500, true}, {5999, true}, {6000, true},
               {5900, false}, {6999, true}, {8000, true}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.t);
    EXPECT_EQ(notice.playtime_notify(1000 + s.t, 1000, 61000), s.paced);
  }
  EXPECT_EQ(sent, (std::vector<uint64_t>{5000, 6000, 8000}));
  // After a seek the next record is announced whatever its time.
  notice.reset();
  EXPECT_TRUE(notice.playtime_notify(1000 + 2000, 1000, 61000));
  EXPECT_EQ(sent.back(), 2000u);
}

}  // namespace
}  // namespace recfeed
