// Draw commands on a hand-set record clock: the caller polls, so every
// release happens in the test's own calls.
#include "player/core/draw_cmd_pacer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

class DrawCmdPacerTest : public ::testing::Test {
 protected:
  // Each command is one byte long plus its name: "a" is {'a'}.
  DrawCmdPacer::Offered offer(uint64_t record_time, const std::string& name) {
    return pacer_->Offer(record_time, name.data(), static_cast<int32_t>(name.size()));
  }
  std::vector<std::string> applied() { return std::exchange(applied_, {}); }
  void clock(int64_t ms, int32_t master = 1) { time_ = RecordClockTime{ms, master, anchorings_}; }
  void reanchor(int64_t ms) {
    ++anchorings_;
    clock(ms);
  }
  void make(DrawCmdPacer::Limits limits = {DrawCmdPacer::kMaxHeldCommands, DrawCmdPacer::kMaxHeldBytes}) {
    pacer_ = std::make_unique<DrawCmdPacer>(
        [this](RecordClockTime* time) {
          *time = time_;
          return running_;
        },
        [this](const char* data, int32_t length) { applied_.emplace_back(data, static_cast<size_t>(length)); },
        DrawCmdPacer::Releasing::kCallerPolls, limits);
  }
  void SetUp() override {
    make();
    clock(10000);
  }

  bool running_ = true;
  uint32_t anchorings_ = 1;
  RecordClockTime time_{};
  std::vector<std::string> applied_;
  std::unique_ptr<DrawCmdPacer> pacer_;
};

using Names = std::vector<std::string>;

TEST_F(DrawCmdPacerTest, HeldCommandsGoInRecordOrderExactlyWhenTheClockPassesThem) {
  EXPECT_EQ(offer(9990, "past"), DrawCmdPacer::Offered::kApplied);
  EXPECT_EQ(offer(10000, "now"), DrawCmdPacer::Offered::kApplied);
  for (const auto& [time, name] : {std::pair{10040, "a"}, {10040, "b"}, {10080, "c"}, {10500, "d"}}) {
    EXPECT_EQ(offer(time, name), DrawCmdPacer::Offered::kHeld) << name;
  }
  EXPECT_EQ(applied(), Names({"past", "now"}));
  struct Step {
    int64_t clock;
    Names released;
    int64_t wait;  // until the next look
  } steps[] = {
      {10000, {}, 40},
      {10039, {}, 1},
      {10040, {"a", "b"}, 40},  // the same time: in the order they came
      {10079, {}, 1},
      {10470, {"c"}, 30},
      {10500, {"d"}, -1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.clock);
    clock(s.clock);
    EXPECT_EQ(pacer_->ReleaseDue(), s.wait);
    EXPECT_EQ(applied(), s.released);
  }
  // A command the clock has passed, behind nothing held: at once.
  EXPECT_EQ(offer(10500, "e"), DrawCmdPacer::Offered::kApplied);
  EXPECT_EQ(applied(), Names({"e"}));
}

// Without a master (no sound plays) the clock paces nothing: what waits goes
// first, then everything as it comes.
TEST_F(DrawCmdPacerTest, WithoutSoundCommandsGoAsTheyComeAfterTheHeldOnes) {
  offer(10100, "a");
  offer(10200, "b");
  struct Case {
    const char* what;
    bool running;
    int32_t master;
  } cases[] = {{"the master left", true, 0}, {"the clock was never anchored", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    running_ = c.running;
    clock(10000, c.master);
    EXPECT_EQ(offer(10300, "c"), DrawCmdPacer::Offered::kApplied);
    EXPECT_EQ(applied(), Names({"a", "b", "c"}));
    running_ = true;
    clock(10000);
    offer(10400, "a");
    offer(10500, "b");
  }
  // The master leaving while commands wait releases them on the next look.
  clock(10000, 0);
  EXPECT_EQ(pacer_->ReleaseDue(), -1);
  EXPECT_EQ(applied(), Names({"a", "b"}));
}

// A seek: the held commands of the position left are dropped; the earlier
// commands the feed fetches to rebuild the page (older than one already
// offered) go at once; the position's own commands wait until the clock
// tells the new position.
TEST_F(DrawCmdPacerTest, SeekDropsHeldCommandsAndAppliesTheCatchUpAtOnce) {
  struct Case {
    const char* what;
    int64_t target;        // the new position's first command
    bool clock_jumps;      // the new position's sound sets the clock anew
  } cases[] = {
      {"back", 20500, true},
      {"forward", 80500, true},
      {"a moment ahead, the clock takes it without a jump", 50020, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make();
    clock(50000);
    offer(50100, "old1");
    offer(50200, "old2");
    EXPECT_EQ(pacer_->Drop(), 2u);
    EXPECT_EQ(offer(c.target, "x"), DrawCmdPacer::Offered::kHeld);
    EXPECT_EQ(offer(c.target - 2000, "full"), DrawCmdPacer::Offered::kApplied);
    EXPECT_EQ(offer(c.target - 1000, "increment"), DrawCmdPacer::Offered::kApplied);
    EXPECT_EQ(offer(c.target + 40, "y"), DrawCmdPacer::Offered::kHeld);
    EXPECT_EQ(applied(), Names({"full", "increment"}));
    if (c.clock_jumps) {
      // The old position's sound still plays: its clock releases nothing.
      clock(50300);
      EXPECT_EQ(pacer_->ReleaseDue(), DrawCmdPacer::kLongestWaitMs);
      EXPECT_EQ(applied(), Names{});
      reanchor(c.target - 100);
      EXPECT_EQ(pacer_->ReleaseDue(), DrawCmdPacer::kLongestWaitMs);
      EXPECT_EQ(applied(), Names{});
    }
    clock(c.target + 40);
    EXPECT_EQ(pacer_->ReleaseDue(), -1);
    EXPECT_EQ(applied(), Names({"x", "y"}));  // never old1 and old2
  }
}

TEST_F(DrawCmdPacerTest, OverTheCapTheOldestAreDrawnEarlyNotLost) {
  make(DrawCmdPacer::Limits{3, 8});
  clock(10000);
  struct Case {
    const char* what;
    uint64_t time;
    std::string name;
    Names early;
  } cases[] = {
      {"first", 10100, "a", {}},
      {"second", 10200, "b", {}},
      {"third", 10300, "c", {}},
      {"one command too many", 10400, "d", {"a"}},
      {"bytes over the cap", 10500, "eeeeeee", {"b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(offer(c.time, c.name), DrawCmdPacer::Offered::kHeld);
    EXPECT_EQ(applied(), c.early);
  }
  EXPECT_EQ(pacer_->held(), 2u);
  clock(10500);
  pacer_->ReleaseDue();
  EXPECT_EQ(applied(), Names({"d", "eeeeeee"}));
}


// A paused player's clock stands. The releasing thread used to look at it
// every kLongestWaitMs for as long as a command was held (25 times a
// second through the whole pause); it sleeps until the let-go instead, and
// the let-go wakes it to release what the clock then reaches.
TEST(DrawCmdPacerThreadTest, APausedPlayerLeavesTheThreadAsleepUntilTheLetGo) {
  std::mutex mutex;
  std::condition_variable changed;
  int reads = 0;                              // guarded by mutex
  RecordClockTime time{10000, 1, 1};         // guarded by mutex
  std::vector<std::string> applied;          // guarded by mutex
  DrawCmdPacer pacer(
      [&](RecordClockTime* now) {
        std::lock_guard<std::mutex> lock(mutex);
        ++reads;
        *now = time;
        changed.notify_all();
        return true;
      },
      [&](const char* data, int32_t length) {
        std::lock_guard<std::mutex> lock(mutex);
        applied.emplace_back(data, static_cast<size_t>(length));
        changed.notify_all();
      });
  pacer.Hold(true);
  ASSERT_EQ(pacer.Offer(10500, "a", 1), DrawCmdPacer::Offered::kHeld);
  std::unique_lock<std::mutex> lock(mutex);
  // The Offer's look and the thread's first.
  ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return reads >= 2; }));
  const int settled = reads;
  // Ten of the old looks' worth of pause; a loaded machine only looks less.
  changed.wait_for(lock, std::chrono::milliseconds(10 * DrawCmdPacer::kLongestWaitMs), [] { return false; });
  EXPECT_EQ(reads - settled, 0) << "the thread looked at a standing clock";
  time.recordMs = 10500;
  lock.unlock();
  pacer.Hold(false);
  lock.lock();
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return applied.size() == 1; }))
      << "the let-go did not wake the thread";
  EXPECT_EQ(applied, std::vector<std::string>({"a"}));
}

}  // namespace
